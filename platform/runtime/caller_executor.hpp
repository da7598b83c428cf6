// An executor that runs its handlers on the thread parked in block_on. The caller's own operation
// then runs on the calling thread between its waits, so an operation that completes without
// waiting costs no thread hop at all; the I/O objects it uses still belong to the shared runtime,
// whose threads run the reactor and the timers. Once the call has returned, anything still sent to
// the executor (the completion of a connection kept in a pool, say) runs on the runtime instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/exit_quiesce.hpp"

#include "platform/runtime/runtime.hpp"

namespace zz::rt::detail {

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

template <class F>
class JobOf final : public Job {
 public:
  explicit JobOf(F f) : f_(std::move(f)) {}
  void run() override { std::move(f_)(); }

 private:
  F f_;
};

// The queue of one blocking call.
class CallerQueue {
 public:
  explicit CallerQueue(boost::asio::io_context& io) : io_(io) {}

  boost::asio::io_context& io() const noexcept { return io_; }

  void push(std::unique_ptr<Job> job) {
    std::unique_lock lock(mutex_);
    if (!open_) {
      lock.unlock();
      hand_to_runtime(std::move(job));
      return;
    }
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    const bool wake = sleeping_;
    lock.unlock();
    // Notified once the lock is let go, or the woken thread would at once block on it again.
    if (wake) ready_.notify_one();
  }

  // Called by the job that completes the operation.
  void finish() noexcept { finished_ = true; }

  // Runs jobs on this thread until one of them calls finish(); then the queue closes and whatever
  // is left goes to the runtime.
  void run_until_finished() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (jobs_.empty()) {
        // The next job usually comes within microseconds: poll for it before paying for a sleep.
        // It reads a flag, not the reactor: no system call per turn.
        lock.unlock();
        if (SpinPermit permit; permit) {
          SpinBudget& spin = this_thread_spin_budget();
          const auto until = std::chrono::steady_clock::now() + spin.next();
          while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
            cpu_relax();
          }
          if (queued_.load(std::memory_order_acquire) == 0) {
            spin.missed();
          } else {
            spin.found();
          }
        }
        lock.lock();
        sleeping_ = true;
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        sleeping_ = false;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      {
        WorkScope working;
        job->run();
        job.reset();
      }
      lock.lock();
    }
    open_ = false;
    auto rest = std::move(jobs_);
    lock.unlock();
    for (auto& job : rest) hand_to_runtime(std::move(job));
  }

 private:
  void hand_to_runtime(std::unique_ptr<Job> job) {
    boost::asio::post(io_, [job = std::shared_ptr<Job>(std::move(job))] { job->run(); });
  }

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  bool sleeping_ = false;
  bool open_ = true;
  bool finished_ = false;  // only touched on the calling thread
};

class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerQueue> queue) noexcept : queue_(std::move(queue)) {}

  template <class F>
  void execute(F&& f) const {
    queue_->push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
  }

  // I/O objects made from this executor register with the shared runtime's reactor.
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return queue_->io(); }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ != b.queue_; }

 private:
  std::shared_ptr<CallerQueue> queue_;
};

}  // namespace zz::rt::detail
