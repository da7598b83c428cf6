// Tasks that one outside thread starts in bursts (an event loop, each turn of which starts the
// calls its callbacks made) reach the runtime in batches. The first task of a batch posts one
// handler to a worker; the tasks that follow before that handler runs join the batch without
// waking anybody; the handler then starts them all on its worker, where their connections and
// completions stay. Posting each task on its own would wake a worker per call and spread the
// calls of one loop over every worker, each thread then waking for a call or two.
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
  // Starts `body` as a task with the current batch (see task.hpp for the handle).
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
    std::shared_ptr<detail::TaskState<T>> state;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = open_batch();
      state = std::make_shared<detail::TaskState<T>>(count_in(*place_), std::move(body));
      pending_.push_back(state);
    }
    if (first) post_batch();
    return JoinHandle<T>(std::move(state));
  }

 private:
  // With the lock held: true when this task opens a new batch (and chose its worker).
  bool open_batch();
  static Runtime::TaskPlace count_in(Runtime::TaskPlace place) {
    place.running->fetch_add(1, std::memory_order_relaxed);
    return place;
  }
  void post_batch();
  void launch_batch();

  std::mutex mutex_;
  // The worker of the batch being gathered, from its first task until its handler takes it.
  std::optional<Runtime::TaskPlace> place_;
  std::vector<std::shared_ptr<detail::TaskCore>> pending_;
};

}  // namespace zz::rt
