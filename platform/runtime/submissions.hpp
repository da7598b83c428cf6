// Tasks that one outside thread starts in bursts (an event loop, each turn of which starts the
// calls its callbacks made) reach the runtime in batches: the tasks gather until the thread
// flushes them (an event loop once per turn), and a flush posts one handler to a worker, which
// starts them all there, where their connections and completions stay. Posting each task on its
// own would wake a worker per call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {

class SubmissionQueue : public std::enable_shared_from_this<SubmissionQueue> {
 public:
  // Adds `body` to the batch being gathered, as a task that starts once the batch is flushed (see
  // task.hpp for the handle). `opened` is set when the task opened a new batch: the caller owes
  // it a flush.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body, bool& opened) {
    std::shared_ptr<detail::TaskState<T>> state;
    std::lock_guard lock(mutex_);
    opened = open_batch();
    state = std::make_shared<detail::TaskState<T>>(count_in(*place_), std::move(body));
    pending_.push_back(state);
    return JoinHandle<T>(std::move(state));
  }
  // spawn, flushed at once.
  template <class T>
  JoinHandle<T> spawn_now(boost::asio::awaitable<T> body) {
    bool opened = false;
    auto handle = spawn(std::move(body), opened);
    flush();
    return handle;
  }

  // Sends the batch gathered so far to its worker; nothing when there is none, or when it was sent
  // and its worker has not taken it yet (what joined it meanwhile goes with it).
  void flush();

 private:
  // With the lock held: true when this task opens a new batch (and chose its worker).
  bool open_batch();
  static Runtime::TaskPlace count_in(Runtime::TaskPlace place) {
    place.running->fetch_add(1, std::memory_order_relaxed);
    return place;
  }
  void launch_batch();

  std::mutex mutex_;
  // The worker of the batch being gathered, from its first task until its handler takes it.
  std::optional<Runtime::TaskPlace> place_;
  bool posted_ = false;  // the batch's handler is on its way
  std::vector<std::shared_ptr<detail::TaskCore>> pending_;
};

}  // namespace zz::rt
