/*
 * Holds the part of every task that does not depend on its type. Each task gets a process-unique
 * id and a strand on the worker it was placed on. start_task spawns the body there, bound to the
 * task's cancellation signal. finish publishes the end under the mutex, wakes joiners, then runs
 * the callbacks.
 */
#include "platform/runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace zz::rt::detail {
namespace {
std::atomic<std::uint64_t> g_next_task_id{1};
}  // namespace

// place_task has already counted the task into that worker's running tasks; finish lowers the
// count again.
TaskCore::TaskCore() : TaskCore(shared_runtime().place_task()) {}

TaskCore::TaskCore(Runtime::TaskPlace place)
    : id_(g_next_task_id.fetch_add(1, std::memory_order_relaxed)),
      strand_(boost::asio::make_strand(place.executor)),
      running_on_worker_(place.running) {}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  // The signal may only be emitted on the strand the task runs on; and never before the body has
  // begun (see begin()) or after it has ended, when no suspension point is left to receive it.
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (self->ended_on_strand_ || self->abort_requested_) return;
    self->abort_requested_ = true;
    if (self->began_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::finish(const std::exception_ptr& error) {
  ended_on_strand_ = true;
  running_on_worker_->fetch_sub(1, std::memory_order_relaxed);
  // Only an operation_aborted that follows abort() makes the task end cancelled. The same error
  // without an abort is kept as a panic outcome.
  const bool cancelled = error && abort_requested_ && is_cancellation(error);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = cancelled;
    // done_ is set under the mutex, as on_complete and wait_finished check it under that lock.
    // Each of them either queues before the swap or sees it set, so no callback or joiner is lost.
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    joiners_.wake_all();
  }
  // Callbacks run outside the lock, so a callback that takes the outcome (take locks mutex_) does
  // not deadlock.
  for (auto& callback : callbacks) callback();
}

void TaskCore::throw_failure(std::exception_ptr error) const {
  if (cancelled_) Outcome<void>::of_cancelled(id_).into_value();  // panics, with the outcome's own text
  std::rethrow_exception(std::move(error));
}

bool TaskCore::claim_outcome_locked() noexcept {
  // Answers false while the task runs and for every caller after the first, so only one take or
  // take_value gets the outcome.
  if (!done_.load(std::memory_order_relaxed) || taken_) return false;
  taken_ = true;
  return true;
}

void TaskCore::on_complete(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!done_.load(std::memory_order_relaxed)) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

boost::asio::awaitable<void> TaskCore::wait_finished() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) co_return;
    waiter = joiners_.add();
  }
  auto parked = Waiter::wait(std::move(waiter));
  co_await std::move(parked);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  // Rethrowing is how the exception's type is tested. Anything other than a system_error is not a
  // cancellation.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void start_task(std::shared_ptr<TaskCore> task, boost::asio::awaitable<void> run) {
  // The completion holds the task, whose signal the bound slot lives in.
  TaskCore& core = *task;
  // The completion ignores the exception, because the body has already stored its outcome in the
  // task's slot.
  boost::asio::co_spawn(core.strand(), std::move(run),
                        boost::asio::bind_cancellation_slot(core.cancellation_slot(),
                                                            [task = std::move(task)](std::exception_ptr) {}));
}

}  // namespace zz::rt::detail
