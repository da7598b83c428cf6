/*
 * Implements the task mutex: a std::mutex guards the locked flag and the wait list. Release clears
 * the flag and wakes one waiter, and each taker (lock, try_lock, poll_lock) checks the flag again
 * itself, so a woken waiter may find the mutex taken once more.
 */
#include "platform/runtime/mutex.hpp"

namespace zz::rt {

void AsyncMutex::Guard::unlock() noexcept {
  // Clearing mutex_ before release makes a second unlock, or the destructor after it, do nothing.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiter = waiters_.add();
    }
    // Woken means "the mutex was released": look again, another task may have taken it first.
    auto parked = detail::Waiter::wait(std::move(waiter));
    co_await std::move(parked);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::poll_lock(std::function<void()> wake, PollTicket& ticket) {
  forget(ticket);
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  ticket = waiters_.add_calling(std::move(wake));
  return std::nullopt;
}

void AsyncMutex::forget(PollTicket& ticket) {
  if (!ticket) return;
  // When abandon() returns false, the registration had already been woken. That wake-up is passed
  // on only if the mutex is still free.
  const bool owed = !std::exchange(ticket, nullptr)->abandon();
  if (!owed) return;
  std::lock_guard lock(mutex_);
  if (!locked_) waiters_.wake_one();
}

void AsyncMutex::release() noexcept {
  std::lock_guard lock(mutex_);
  locked_ = false;
  waiters_.wake_one();
}

}  // namespace zz::rt
