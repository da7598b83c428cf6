// How a finished operation reaches the event loop that awaits it without a runtime thread ever
// taking the interpreter lock. Each loop has one inbox: a locked list and an eventfd that the loop
// watches (`loop.add_reader`). A runtime thread appends the finished operation's waiter and pokes
// the eventfd when the list was empty; the loop's reader, on the loop's own thread, empties the
// list and resolves the waiters' futures there. Python references are only ever touched on the
// loop's thread, with the lock held.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "bindings/py/kit/ref.hpp"

namespace zz::py {

// What an awaiting coroutine waits on: its loop future. `future` is read and written only with
// the interpreter lock held. Runtime threads pass the shared pointer along and may drop it, so
// the owner that holds the lock clears `future` before it lets go (the coroutine does, when it
// ends).
struct LoopWaiter {
  Ref future;
};

class LoopInbox {
 public:
  // The inbox of `loop`, the running loop; made and registered with it on first use. The
  // interpreter lock is held.
  static std::shared_ptr<LoopInbox> of(PyObject* loop);

  // Any thread, without the interpreter lock: `waiter` is resolved on the loop's thread.
  void deliver(std::shared_ptr<LoopWaiter> waiter);

  explicit LoopInbox(int fd) : fd_(fd) {}
  ~LoopInbox();
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // The loop's reader: resolves every waiter delivered so far. The interpreter lock is held.
  void drain();

 private:
  const int fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<LoopWaiter>> ready_;
};

}  // namespace zz::py
