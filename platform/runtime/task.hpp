// Tasks on the shared runtime. `spawn` starts an awaitable as a task on a strand of its own and
// returns its JoinHandle: the task runs whether or not anyone joins it. Dropping the handle neither
// aborts nor waits: the owner decides, with abort() or detach().
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "platform/runtime/outcome.hpp"
#include "platform/runtime/result_slot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waiter.hpp"

namespace zz::rt {

namespace detail {

using TaskStrand = boost::asio::strand<Runtime::Executor>;

// What a task and its handle share: its id, its strand and its cancellation signal (owned here,
// so the signal lives as long as the running task that refers to it), and the completion.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  explicit TaskCore(Runtime::TaskPlace place);
  virtual ~TaskCore();

  std::uint64_t id() const noexcept { return id_; }
  const TaskStrand& strand() const noexcept { return strand_; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  // Starts the body on the task's strand; called once, from any thread.
  virtual void launch() = 0;

  // Posts a terminal cancellation to the task's strand: the task stops at its next suspension
  // point. Does nothing once the task has finished.
  void abort();
  bool finished() const noexcept { return done_.load(std::memory_order_acquire); }
  void on_complete(std::function<void()> callback);
  // Parks the caller until the task has finished.
  boost::asio::awaitable<void> wait_finished();

 protected:
  // Runs on the task's strand once the body has ended, having thrown `error` (null when it ended
  // with its value): publishes the end, wakes joiners, then runs the completion callbacks on this
  // thread. A body stopped by abort() ends cancelled rather than with the cancellation it threw.
  void finish(const std::exception_ptr& error);
  // Under `mutex_`: true once, when the task has finished and its outcome is taken now.
  bool claim_outcome_locked() noexcept;
  // Whether the body ended cancelled; read once finished.
  bool ended_cancelled() const noexcept { return cancelled_; }
  // For a finished task that ended without its value: rethrows `error`, or panics as a cancelled
  // task's Outcome::into_value does.
  [[noreturn]] void throw_failure(std::exception_ptr error) const;
  // On the task's strand, as its body is about to begin: marks it begun, and answers false when an
  // abort came first (the body must then not run). An abort emitted before the body began would end
  // the task's coroutine before the body could record any outcome, so until then it is only noted.
  bool begin() noexcept {
    began_ = true;
    return !abort_requested_;
  }
  std::mutex mutex_;

 private:
  const std::uint64_t id_;
  TaskStrand strand_;
  std::atomic<int>* running_on_worker_;  // the worker's count of running tasks, lowered at the end
  boost::asio::cancellation_signal signal_;
  bool ended_on_strand_ = false;   // strand only
  bool abort_requested_ = false;   // strand only
  bool began_ = false;             // strand only
  std::atomic<bool> done_{false};
  bool cancelled_ = false;  // written under mutex_ before done_, then only read
  bool taken_ = false;      // under mutex_
  std::vector<std::function<void()>> callbacks_;
  WaitList joiners_;
};

// True when `e` is the operation_aborted a cancelled suspension point throws.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Starts `run` (the task's body, which stores its own outcome) on the task's strand, bound to the
// task's cancellation. Whatever the task's type, the spawn is this one.
void start_task(std::shared_ptr<TaskCore> task, boost::asio::awaitable<void> run);

// A task of type T: the body fills the state's slot (see ResultSlot::fill), and the outcome is made
// from it when taken.
template <class T>
class TaskState final : public TaskCore, public ResultSlot<T> {
 public:
  TaskState(Runtime::TaskPlace place, boost::asio::awaitable<T> body) : TaskCore(place), body_(std::move(body)) {}
  explicit TaskState(boost::asio::awaitable<T> body) : body_(std::move(body)) {}

  void launch() override {
    auto self = std::static_pointer_cast<TaskState>(shared_from_this());
    start_task(self, ResultSlot<T>::fill(std::move(body_), self));
  }

  // Takes the outcome out; empty while the task runs and once the outcome was taken.
  std::optional<Outcome<T>> take() {
    std::lock_guard lock(mutex_);
    if (!claim_outcome_locked()) return std::nullopt;
    if (this->value) {
      std::optional<Outcome<T>> out(Outcome<T>::of_value(std::move(*this->value)));
      this->value.reset();
      return out;
    }
    if (ended_cancelled()) return Outcome<T>::of_cancelled(id());
    return Outcome<T>::of_panic(std::exchange(this->error, nullptr));
  }

  // Takes the value out as Outcome::into_value would: a panic is rethrown, a cancelled task
  // panics. Empty while the task runs and once the outcome was taken.
  std::optional<TaskValue<T>> take_value() {
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      if (!claim_outcome_locked()) return std::nullopt;
      if (this->value) {
        std::optional<TaskValue<T>> out(std::move(*this->value));
        this->value.reset();
        return out;
      }
      error = std::exchange(this->error, nullptr);
    }
    throw_failure(std::move(error));
  }

 private:
  bool may_begin() override { return begin(); }
  void ended() override { finish(this->error); }

  boost::asio::awaitable<T> body_;  // until launched
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // False for a default-made, moved-from or detached handle.
  bool valid() const noexcept { return state_ != nullptr; }
  // Unique in the process.
  std::uint64_t id() const { return state_->id(); }
  bool is_finished() const { return state_->finished(); }

  // Cancels the task at its next suspension point; it then ends as Cancelled. A task that has
  // already finished keeps its outcome.
  void abort() const { state_->abort(); }
  // Lets the task run to its end without anyone waiting for it; the handle becomes invalid.
  void detach() noexcept { state_.reset(); }

  // The outcome, once the task has finished and if nobody took it before.
  std::optional<Outcome<T>> try_take() { return state_->take(); }

  // Calls `callback` exactly once when the outcome is ready: on the runtime thread that finished the
  // task, or at once on this thread if the task has already finished. It must not block and must
  // not throw.
  void on_complete(std::function<void()> callback) const { state_->on_complete(std::move(callback)); }

  // Waits for the task inside another task and takes its outcome. Cancelling the waiting task
  // stops the wait, not the joined task. Panics if the outcome was already taken.
  boost::asio::awaitable<Outcome<T>> join() const { return join_state(state_); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(boost::asio::awaitable<U> body);
  friend class SubmissionQueue;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // A coroutine starts only when awaited: it holds the state itself, not the handle.
  static boost::asio::awaitable<Outcome<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    auto finished = state->wait_finished();
    co_await std::move(finished);
    auto out = state->take();
    if (!out) panic("the outcome of task " + std::to_string(state->id()) + " was already taken");
    co_return std::move(*out);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
// Starts `body` as a task and returns what its handle holds.
template <class T>
std::shared_ptr<TaskState<T>> spawn_state(boost::asio::awaitable<T> body) {
  auto state = std::make_shared<TaskState<T>>(std::move(body));
  state->launch();
  return state;
}
}  // namespace detail

// Starts `body` as a task on the shared runtime, on a strand of its own.
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
  return JoinHandle<T>(detail::spawn_state(std::move(body)));
}

}  // namespace zz::rt
