// The building block of the primitives: a coroutine parked until another thread wakes it, or until
// the coroutine's task is cancelled, whichever comes first. Exactly one of the two completes the
// wait, so a wake-up is never delivered to a wait that was already cancelled (the waker moves on to
// the next waiter) and a cancellation never swallows a wake-up that was already delivered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zz::rt::detail {

class Waiter {
 public:
  // Delivers the wake-up. False when the wait had already ended (cancelled or woken before).
  bool wake();
  // Ends a wait nobody will take up any more. False when it had already been woken: the caller
  // then owes the wake-up to the next waiter.
  bool abandon();
  // True once the wait was woken or cancelled.
  bool finished();

  // Suspends until `waiter` is woken (returns at once if it already was). A cancellation of the
  // awaiting task ends the wait with boost::system::system_error (operation_aborted). Await the
  // returned object as a named local (see waiter.cpp for the compiler fault this avoids).
  static boost::asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter);

  // A wait polled from outside a coroutine: the wake-up calls `callback` once, on the waking thread
  // (which may hold the primitive's lock: it must take no lock of the primitive and be short).
  static std::shared_ptr<Waiter> calling(std::function<void()> callback);

  // A parked coroutine's completion and the executor it resumes on.
  struct Pending {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;
  };

 private:
  void cancel();

  enum class State { waiting, woken, cancelled };
  std::mutex mutex_;
  State state_ = State::waiting;
  std::optional<Pending> handler_;
  std::function<void()> callback_;
};

// The waiters of one primitive. Not locked by itself: the primitive guards it with its own mutex,
// which it holds while it registers a waiter and while it wakes them.
class WaitList {
 public:
  // Registers a new waiter; waiters whose wait ended are dropped from time to time.
  std::shared_ptr<Waiter> add();
  // Registers a waiter that calls `callback` when woken (see Waiter::calling).
  std::shared_ptr<Waiter> add_calling(std::function<void()> callback);
  // Wakes the oldest waiter still waiting; false when there was none.
  bool wake_one();
  // Takes out the oldest waiter, for the primitive to wake once it has let go of its lock: woken
  // under it, the waiter's thread would at once block on that lock. Null when there is none.
  std::shared_ptr<Waiter> take_oldest();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;  // oldest first
  std::size_t prune_at_ = 16;
};

}  // namespace zz::rt::detail

namespace zz::rt {
// The registration of a polled wait: held by the poller, given back when it stops waiting.
using PollTicket = std::shared_ptr<detail::Waiter>;
}  // namespace zz::rt
