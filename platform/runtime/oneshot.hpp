// One value, sent once from one place to one waiting task. A sender dropped without sending closes
// the channel: the receiver then gets nothing instead of waiting forever.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace zz::rt {

template <class T>
struct OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;   // sent or dropped
    bool receiver_gone = false;
    detail::WaitList waiters;
  };

  class Sender {
   public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Hands `value` to the receiver; false (and the value dropped) when the receiver is gone or
    // this sender has already sent.
    bool send(T value) {
      if (!state_) return false;
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      state->waiters.wake_all();
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      return true;
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      auto state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      state->waiters.wake_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The value once sent; nothing when the sender was dropped without sending (or the value was
    // already received). Cancelling the waiting task ends the wait and leaves the value in place.
    boost::asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

    // The value if it has been sent, without waiting.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      std::optional<T> out;
      out.swap(state_->value);
      return out;
    }
    // True once a receive cannot wait any longer: the value was sent or the sender is gone.
    bool ready() const {
      std::lock_guard lock(state_->mutex);
      return state_->sender_done;
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void leave() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->value.reset();
    }
    static boost::asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
      for (;;) {
        std::shared_ptr<detail::Waiter> waiter;
        {
          std::lock_guard lock(state->mutex);
          if (state->value) {
            std::optional<T> out;
            out.swap(state->value);
            co_return out;
          }
          if (state->sender_done) co_return std::nullopt;
          waiter = state->waiters.add();
        }
        auto parked = detail::Waiter::wait(std::move(waiter));
        co_await std::move(parked);
      }
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zz::rt
