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
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/submissions.hpp"

namespace zz::py {

// What an awaiting coroutine waits on: its loop future. Both references are read and written only
// with the interpreter lock held. Runtime threads pass the shared pointer along and may drop it, so
// the owner that holds the lock clears them before it lets go (the coroutine does, when it ends).
struct LoopWaiter {
  Ref future;
  // The loop's hold on `future` while the work it waits for runs, hidden from the cycle collector.
  // Once user code lets go of a waiting task, the only path to it is the cycle task -> coroutine
  // -> future -> task; this keeps that cycle alive, as asyncio's loop keeps a task waiting on I/O
  // alive through its selector. The inbox lets go when it resolves the future; the coroutine when
  // it ends.
  Ref in_flight;
};

// asyncio.get_running_loop(): raises RuntimeError outside a running loop. The lock is held.
Ref running_loop();

class LoopInbox {
 public:
  // The inbox of `loop`, the running loop; made and registered with it on first use. The
  // interpreter lock is held.
  static std::shared_ptr<LoopInbox> of(PyObject* loop);

  // The inbox of the running loop. The interpreter lock is held.
  static std::shared_ptr<LoopInbox> of_running_loop();

  // Any thread, without the interpreter lock: `waiter` is resolved on the loop's thread.
  void deliver(std::shared_ptr<LoopWaiter> waiter);
  // Any thread, without the interpreter lock: the owned references in `objects` are released on
  // the loop's thread, with the lock; for objects that runtime work used in place and no longer
  // uses. Once the loop is gone (see orphan), they are released at once, the lock taken for that;
  // after the exit hook, never: a leak, not a release without the lock. A loop that is closed but
  // not yet collected keeps them until it is.
  void release_later(std::vector<PyObject*> objects);

  // The loop was collected: what waits for release goes now, and later releases go at once. The
  // interpreter lock is held.
  void orphan();

  explicit LoopInbox(int fd) : fd_(fd) {}
  ~LoopInbox();
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // The loop's reader: resolves every waiter delivered so far. The interpreter lock is held.
  void drain();

  // Where the loop's calls start their tasks: the calls of one turn reach the runtime as one batch
  // (see flush_at_turn_end). The interpreter lock is held.
  rt::SubmissionQueue& submissions() {
    // A queue of the process this one was forked from may hold a batch that no thread here takes.
    if (submissions_made_.before_fork()) {
      submissions_ = std::make_shared<rt::SubmissionQueue>();
      submissions_made_ = {};
    }
    return *submissions_;
  }
  // Flushes the submissions once the callbacks of this turn of the running loop have run (a
  // callback for its next turn): every call the turn started then goes in the one batch. At once
  // when the loop runs no more callbacks. The interpreter lock is held.
  void flush_at_turn_end();

 private:
  void poke();

  const int fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<LoopWaiter>> ready_;
  std::vector<PyObject*> releases_;
  bool orphaned_ = false;
  std::shared_ptr<rt::SubmissionQueue> submissions_ = std::make_shared<rt::SubmissionQueue>();
  rt::MadeInProcess submissions_made_;
};

}  // namespace zz::py
