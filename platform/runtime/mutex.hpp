// A mutex for tasks: waiting for it suspends the task instead of blocking its thread, and the
// guard may be held across suspension points.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace zz::rt {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed (or unlock()ed); moves, never copies.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the mutex is free and takes it. Cancelling the waiting task gives up the wait
  // without taking the mutex, and without costing another waiter its turn.
  boost::asio::awaitable<Guard> lock();
  // Takes the mutex if it is free at once.
  std::optional<Guard> try_lock();
  // For a poller outside any task: takes the mutex if it is free; otherwise `wake` is called once
  // it is released (poll again then; another may have taken it first), and `ticket` holds the
  // registration, replacing any earlier one.
  std::optional<Guard> poll_lock(std::function<void()> wake, PollTicket& ticket);
  // Gives up a registration of poll_lock; a wake-up it had already received goes to the next
  // waiter, so a poller that stops never costs another its turn.
  void forget(PollTicket& ticket);

 private:
  void release() noexcept;

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace zz::rt
