// A value that tasks watch for changes: every send bumps the version and wakes every waiter. Copies
// of a Watch share one value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace zz::rt {

template <class T>
class Watch {
 public:
  // Version 0 holds `initial`.
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value and wakes every waiter.
  void send(T value) {
    modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the watch's lock (so that concurrent changes compose) and
  // wakes every waiter.
  void modify(const std::function<void(T&)>& change) {
    std::lock_guard lock(state_->mutex);
    change(state_->value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // The value with the version it belongs to.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Waits until the version is past `seen` and returns the version then current (at once if it
  // already is). Cancelling the waiting task ends the wait.
  boost::asio::awaitable<std::uint64_t> changed(std::uint64_t seen) const {
    return changed_since(state_, seen);
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    detail::WaitList waiters;
  };

  static boost::asio::awaitable<std::uint64_t> changed_since(std::shared_ptr<State> state, std::uint64_t seen) {
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->version > seen) co_return state->version;
        waiter = state->waiters.add();
      }
      auto parked = detail::Waiter::wait(std::move(waiter));
      co_await std::move(parked);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace zz::rt
