// A bounded queue from any number of senders to one receiver, with an explicit end. The end (close,
// or the last sender dropped) stops further sends but keeps what is buffered: the receiver drains
// every value sent before it and only then sees the end. (Asio's experimental channel drops
// buffered values on close, which would lose the tail of a stream.)
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/base/panic.hpp"
#include "platform/runtime/waiter.hpp"

namespace zz::rt {

enum class TrySend { sent, full, closed };

template <class T>
struct Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> buffer;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool ended = false;          // closed by a sender, or every sender dropped
    bool receiver_gone = false;
    // Whether a value or the end is there to receive: kept under the lock, read without it by a
    // receiver that polls, so that polling leaves the lock's memory to the senders.
    std::atomic<bool> readable{false};
    detail::WaitList receivers;  // waiting for a value or the end
    detail::WaitList senders_waiting;  // waiting for room
    std::function<void()> on_receiver_gone;
  };

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) end_locked(*state_);
    }

    // Waits for room and queues `value`; false (and the value dropped) once the channel has ended
    // or the receiver is gone. Cancelling the waiting task ends the wait without queueing.
    boost::asio::awaitable<bool> send(T value) { return send_to(state_, std::move(value)); }

    // Queues `value` only if there is room now; `value` is moved from only when sent.
    TrySend try_send(T&& value) {
      std::unique_lock lock(state_->mutex);
      if (state_->ended || state_->receiver_gone) return TrySend::closed;
      if (state_->buffer.size() >= state_->capacity) return TrySend::full;
      state_->buffer.push_back(std::move(value));
      state_->readable.store(true, std::memory_order_release);
      wake_one_unlocking(lock, state_->receivers);
      return TrySend::sent;
    }

    // Calls `callback` once the receiver is gone (at once, on this thread, if it already is), on the
    // thread that drops it and outside the channel's lock: a sender busy elsewhere, between sends,
    // can be stopped there instead of learning of it only at its next send.
    void on_receiver_gone(std::function<void()> callback) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->on_receiver_gone = std::move(callback);
          return;
        }
      }
      callback();
    }

    // Ends the channel for every sender; buffered values stay for the receiver.
    void close() {
      std::lock_guard lock(state_->mutex);
      end_locked(*state_);
    }

   private:
    friend struct Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static boost::asio::awaitable<bool> send_to(std::shared_ptr<State> state, T value) {
      for (;;) {
        std::shared_ptr<detail::Waiter> waiter;
        {
          std::unique_lock lock(state->mutex);
          if (state->ended || state->receiver_gone) co_return false;
          if (state->buffer.size() < state->capacity) {
            state->buffer.push_back(std::move(value));
            state->readable.store(true, std::memory_order_release);
            wake_one_unlocking(lock, state->receivers);
            co_return true;
          }
          waiter = state->senders_waiting.add();
        }
        auto parked = detail::Waiter::wait(std::move(waiter));
        co_await std::move(parked);
      }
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

    // The next value; nothing once the channel has ended and every buffered value was received.
    // Cancelling the waiting task ends the wait and loses no value.
    boost::asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

    // For a poller outside any task: the next value, or the end (an empty inner optional); when
    // neither is there yet, `wake` is called once one may be (poll again then) and `ticket` holds the
    // registration, replacing any earlier one. Nothing is taken from the channel until a poll
    // answers it, so a poller that stops loses no value.
    std::optional<std::optional<T>> poll_receive(std::function<void()> wake, PollTicket& ticket) {
      forget(ticket);
      std::unique_lock lock(state_->mutex);
      if (auto value = pop(*state_, lock)) return std::optional<std::optional<T>>(std::move(value));
      if (state_->ended) return std::optional<std::optional<T>>(std::optional<T>());
      ticket = state_->receivers.add_calling(std::move(wake));
      return std::nullopt;
    }
    // Gives up a registration of poll_receive; a wake-up it had already received goes on to the
    // next waiting receive.
    void forget(PollTicket& ticket) {
      if (!ticket) return;
      const bool owed = !std::exchange(ticket, nullptr)->abandon();
      if (!owed) return;
      std::lock_guard lock(state_->mutex);
      if (!state_->buffer.empty() || state_->ended) state_->receivers.wake_one();
    }

    // The next value if one is buffered now.
    std::optional<T> try_receive() {
      std::unique_lock lock(state_->mutex);
      return pop(*state_, lock);
    }
    // A hint for a poller, read without the lock: false while there is surely nothing to receive
    // (no value and no end); true when a receive may find something.
    bool may_receive() const { return state_->readable.load(std::memory_order_acquire); }
    // True once the channel has ended and nothing is left to receive.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->ended && state_->buffer.empty();
    }

   private:
    friend struct Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void leave() {
      if (!state_) return;
      std::function<void()> gone;
      std::deque<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->buffer);
        state_->senders_waiting.wake_all();
        gone.swap(state_->on_receiver_gone);
      }
      if (gone) gone();
    }
    static boost::asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
      for (;;) {
        std::shared_ptr<detail::Waiter> waiter;
        {
          std::unique_lock lock(state->mutex);
          if (auto value = pop(*state, lock)) co_return value;
          if (state->ended) co_return std::nullopt;
          waiter = state->receivers.add();
        }
        auto parked = detail::Waiter::wait(std::move(waiter));
        co_await std::move(parked);
      }
    }
    std::shared_ptr<State> state_;
  };

  // A channel that buffers up to `capacity` values (at least 1).
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    if (capacity == 0) panic("a channel needs room for at least one value");
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }

 private:
  static void end_locked(State& state) {
    state.ended = true;
    state.readable.store(true, std::memory_order_release);
    state.receivers.wake_all();
    state.senders_waiting.wake_all();
  }
  // Wakes the oldest waiter of `list` still waiting, once `lock` (which guards it) is released: a
  // thread woken under the lock would block on it at once, and the item goes across threads with
  // two sleeps instead of none. Returns with the lock released.
  static void wake_one_unlocking(std::unique_lock<std::mutex>& lock, detail::WaitList& list) {
    while (auto waiter = list.take_oldest()) {
      lock.unlock();
      if (waiter->wake()) return;
      lock.lock();
    }
    lock.unlock();
  }
  // The oldest value, with the lock then released and a waiting sender woken; nothing when there
  // is none (the lock still held).
  static std::optional<T> pop(State& state, std::unique_lock<std::mutex>& lock) {
    if (state.buffer.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.buffer.front()));
    state.buffer.pop_front();
    state.readable.store(!state.buffer.empty() || state.ended, std::memory_order_release);
    wake_one_unlocking(lock, state.senders_waiting);
    return value;
  }
};

}  // namespace zz::rt
