// Tasks that one outside thread starts in bursts (an event loop, each turn of which starts the
// calls its callbacks made) reach the runtime in batches: the tasks gather until the thread
// flushes them (an event loop once per turn), or until a batch is full, and each batch goes to a
// worker as one posted handler, which starts them all there, where their connections and
// completions stay. Posting each task on its own would wake a worker per call; a full batch goes
// at once, so that a burst of many calls is spread over workers instead of queueing on one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {

class SubmissionQueue {
 public:
  // Adds `body` to the batch being gathered, as a task that starts once the batch is flushed (see
  // task.hpp for the handle). `opened` is set when the task opened a new batch: the caller owes
  // it a flush.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body, bool& opened) {
    return JoinHandle<T>(spawn_state(std::move(body), opened));
  }
  // spawn, answering what the task's handle holds.
  template <class T>
  std::shared_ptr<detail::TaskState<T>> spawn_state(boost::asio::awaitable<T> body, bool& opened) {
    std::shared_ptr<detail::TaskState<T>> state;
    Batch full;
    {
      std::lock_guard lock(mutex_);
      opened = open_batch();
      state = std::make_shared<detail::TaskState<T>>(count_in(*place_), std::move(body));
      pending_.push_back(state);
      if (pending_.size() >= kMaxBatch) full = take_batch();
    }
    if (!full.tasks.empty()) post(std::move(full));
    return state;
  }
  // spawn, flushed at once.
  template <class T>
  JoinHandle<T> spawn_now(boost::asio::awaitable<T> body) {
    bool opened = false;
    auto handle = spawn(std::move(body), opened);
    flush();
    return handle;
  }

  // Sends the batch gathered so far to its worker; nothing when there is none.
  void flush();

 private:
  // No more than one worker takes from a thread before the next batch goes to another: a burst
  // is spread over the workers from the turn that starts it.
  static constexpr std::size_t kMaxBatch = Runtime::kTasksBeforeSpreading;

  struct Batch {
    std::vector<std::shared_ptr<detail::TaskCore>> tasks;
    std::optional<Runtime::Executor> executor;
  };
  // With the lock held: true when this task opens a new batch (and chose its worker).
  bool open_batch();
  // With the lock held: the batch gathered so far; the next task opens a new one.
  Batch take_batch();
  static Runtime::TaskPlace count_in(Runtime::TaskPlace place) {
    place.running->fetch_add(1, std::memory_order_relaxed);
    return place;
  }
  static void post(Batch batch);

  std::mutex mutex_;
  // The worker of the batch being gathered, from its first task until it is sent.
  std::optional<Runtime::TaskPlace> place_;
  std::vector<std::shared_ptr<detail::TaskCore>> pending_;
};

}  // namespace zz::rt
