// A queue from any number of senders to one receiver that hands values over in batches: the
// receiver takes everything buffered in one go, and a sender wakes it once per batch rather than
// once per value. The buffer is bounded by weight (each value weighs what `weigh` says, bytes for
// output), not by a count of values: a sender waits for room only once the buffer reaches the
// bound. A value below the bound stays unannounced until the sender calls `flush`, which it does
// before it waits for anything else, or until the end; a receiver that comes by takes it anyway.
// The end (close, or the last sender dropped) keeps what is buffered, as `Channel`'s does.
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

template <class T>
struct BatchChannel {
  using Batch = std::deque<T>;
  using Weigh = std::size_t (*)(const T&);

  struct State {
    State(std::size_t b, Weigh w) : bound(b), weigh(w) {}
    std::mutex mutex;
    Batch buffer;
    std::size_t weight = 0;  // of what `buffer` holds
    const std::size_t bound;
    const Weigh weigh;
    std::size_t senders = 1;
    bool ended = false;          // closed by a sender, or every sender dropped
    bool receiver_gone = false;
    // Whether a value or the end is there to take: kept under the lock, read without it by a
    // receiver that polls.
    std::atomic<bool> readable{false};
    detail::WaitList receivers;        // waiting for a value or the end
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

    // Waits while the buffer weighs the bound or more, then queues `value`; false (and the value
    // dropped) once the channel has ended or the receiver is gone. The value that brings the buffer
    // to the bound wakes the receiver. Cancelling the waiting task ends the wait without queueing.
    boost::asio::awaitable<bool> send(T value) { return send_to(state_, std::move(value)); }

    // Wakes a receiver waiting while values are buffered. A sender calls it before it waits for
    // anything but room, so that nothing it queued waits with it.
    void flush() {
      std::unique_lock lock(state_->mutex);
      if (state_->buffer.empty()) return;
      wake_one_unlocking(lock, state_->receivers);
    }

    // Whether a send would queue at once rather than wait for room (or find the channel ended).
    bool has_room() const {
      std::lock_guard lock(state_->mutex);
      return state_->weight < state_->bound || state_->ended || state_->receiver_gone;
    }

    // Calls `callback` once the receiver is gone (at once, on this thread, if it already is), on the
    // thread that drops it and outside the channel's lock.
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
    friend struct BatchChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static boost::asio::awaitable<bool> send_to(std::shared_ptr<State> state, T value) {
      for (;;) {
        std::shared_ptr<detail::Waiter> waiter;
        {
          std::unique_lock lock(state->mutex);
          if (state->ended || state->receiver_gone) co_return false;
          if (state->weight < state->bound) {
            state->weight += state->weigh(value);
            state->buffer.push_back(std::move(value));
            state->readable.store(true, std::memory_order_release);
            if (state->weight >= state->bound) {
              wake_one_unlocking(lock, state->receivers);
            }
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

    // Receives nothing more: what is buffered is dropped and senders learn the receiver is gone,
    // as when it is destroyed.
    void abandon() { leave(); }

    // Everything buffered, oldest first, once there is something; an empty batch once the channel
    // has ended and everything was taken. Cancelling the waiting task ends the wait and loses no
    // value.
    boost::asio::awaitable<Batch> receive_all() { return receive_from(state_); }

    // For a poller outside any task: everything buffered, or the end (an empty batch); when neither
    // is there yet, `wake` is called once something may be (poll again then) and `ticket` holds the
    // registration, replacing any earlier one. Nothing is taken until a poll answers it.
    std::optional<Batch> poll_receive_all(std::function<void()> wake, PollTicket& ticket) {
      forget(ticket);
      std::unique_lock lock(state_->mutex);
      if (!state_->buffer.empty()) return take_all(*state_, lock);
      if (state_->ended) return Batch();
      ticket = state_->receivers.add_calling(std::move(wake));
      return std::nullopt;
    }
    // Gives up a registration of poll_receive_all; a wake-up it had already received goes on to
    // the next waiting receive.
    void forget(PollTicket& ticket) {
      if (!ticket) return;
      const bool owed = !std::exchange(ticket, nullptr)->abandon();
      if (!owed) return;
      std::lock_guard lock(state_->mutex);
      if (!state_->buffer.empty() || state_->ended) state_->receivers.wake_one();
    }

    // Everything buffered now; empty when nothing is (whether or not the channel has ended).
    Batch try_receive_all() {
      std::unique_lock lock(state_->mutex);
      if (state_->buffer.empty()) return Batch();
      return take_all(*state_, lock);
    }
    // A hint for a poller, read without the lock: false while there is surely nothing to take.
    bool may_receive() const { return state_->readable.load(std::memory_order_acquire); }
    // True once the channel has ended and nothing is left to take.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->ended && state_->buffer.empty();
    }

   private:
    friend struct BatchChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void leave() {
      if (!state_) return;
      std::function<void()> gone;
      Batch dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->buffer);
        state_->weight = 0;
        state_->senders_waiting.wake_all();
        gone.swap(state_->on_receiver_gone);
      }
      if (gone) gone();
    }
    static boost::asio::awaitable<Batch> receive_from(std::shared_ptr<State> state) {
      for (;;) {
        std::shared_ptr<detail::Waiter> waiter;
        {
          std::unique_lock lock(state->mutex);
          if (!state->buffer.empty()) co_return take_all(*state, lock);
          if (state->ended) co_return Batch();
          waiter = state->receivers.add();
        }
        auto parked = detail::Waiter::wait(std::move(waiter));
        co_await std::move(parked);
      }
    }
    std::shared_ptr<State> state_;
  };

  // A channel whose buffer holds values up to `bound` in weight (at least 1), plus the one value
  // that reaches it.
  static std::pair<Sender, Receiver> make(std::size_t bound, Weigh weigh) {
    if (bound == 0) panic("a channel needs room for at least one value");
    auto state = std::make_shared<State>(bound, weigh);
    return {Sender(state), Receiver(state)};
  }

 private:
  static void end_locked(State& state) {
    state.ended = true;
    state.readable.store(true, std::memory_order_release);
    state.receivers.wake_all();
    state.senders_waiting.wake_all();
  }
  // Wakes the oldest waiter of `list` still waiting once `lock` is released (a thread woken under
  // it would block on it at once). Returns with the lock released.
  static void wake_one_unlocking(std::unique_lock<std::mutex>& lock, detail::WaitList& list) {
    while (auto waiter = list.take_oldest()) {
      lock.unlock();
      if (waiter->wake()) return;
      lock.lock();
    }
    lock.unlock();
  }
  // The whole buffer, with the lock then released and a sender waiting for room woken: one
  // wake-up each way per batch.
  static Batch take_all(State& state, std::unique_lock<std::mutex>& lock) {
    Batch out;
    out.swap(state.buffer);
    state.weight = 0;
    state.readable.store(state.ended, std::memory_order_release);
    wake_one_unlocking(lock, state.senders_waiting);
    return out;
  }
};

}  // namespace zz::rt
