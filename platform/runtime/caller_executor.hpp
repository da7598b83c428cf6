// An executor that runs its handlers on the thread parked in block_on. The caller's own operation
// then runs on the calling thread between its waits, so an operation that completes without
// waiting costs no thread hop at all; the I/O objects it uses still belong to the shared runtime,
// whose threads run the reactor and the timers. Once the call has returned, anything still sent to
// the executor (the completion of a connection kept in a pool, say) runs on the runtime instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/base/function_ref.hpp"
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

// First in, first out, with room for a few jobs in place: a call rarely has more than one or two
// queued at once, and then its queue allocates nothing (a deque allocates as it is made).
class JobFifo {
 public:
  bool empty() const noexcept { return head_ == jobs_.size(); }
  void push(std::unique_ptr<Job> job) { jobs_.push_back(std::move(job)); }
  // Puts back a job just taken, to be the next one out.
  void push_front(std::unique_ptr<Job> job) {
    if (head_ > 0) {
      jobs_[--head_] = std::move(job);
    } else {
      jobs_.insert(jobs_.begin(), std::move(job));
    }
  }

  std::unique_ptr<Job> pop() {
    std::unique_ptr<Job> job = std::move(jobs_[head_++]);
    if (head_ == jobs_.size()) {
      jobs_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= jobs_.size()) {
      // A queue that never runs dry: drop the slots already taken.
      jobs_.erase(jobs_.begin(), jobs_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return job;
  }

  // Takes every job left, in order.
  JobFifo take_all() noexcept { return std::exchange(*this, JobFifo()); }

 private:
  boost::container::small_vector<std::unique_ptr<Job>, 4> jobs_;
  std::size_t head_ = 0;
};

// Asked by a caller in run_until_finished every `every`, between jobs; true makes the call leave
// at once (see block_on's interruption). `leaves_body_running`: an interruption returns while the
// body goes on, on the runtime. `interrupted`, when given, turns true once `leave` has interrupted
// the call (cancelling the body, whose cancellation reaches it as a queued job).
struct IdleCheck {
  std::chrono::milliseconds every;
  FunctionRef<bool()> leave;
  bool leaves_body_running = false;
  const bool* interrupted = nullptr;
};

// The queue of one blocking call.
class CallerQueue {
 public:
  explicit CallerQueue(boost::asio::io_context& io) : io_(io) {}

  boost::asio::io_context& io() const noexcept { return io_; }

  void push(std::unique_ptr<Job> job) {
    // Most of a call's jobs are queued by the calling thread itself (a step that posts the next):
    // those need no lock, since only that thread reads or writes its own list.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      own_.push(std::move(job));
      return;
    }
    std::unique_lock lock(mutex_);
    if (!open_) {
      lock.unlock();
      hand_to_runtime(std::move(job));
      return;
    }
    jobs_.push(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    const bool wake = sleeping_;
    lock.unlock();
    // Notified once the lock is let go, or the woken thread would at once block on it again.
    if (wake) ready_.notify_one();
  }

  // What the body left for its caller should the call be interrupted (see note_if_interrupted).
  // Both run on the calling thread.
  void set_note(std::string note) { note_ = std::move(note); }
  std::string take_note() { return std::move(note_); }

  // Called by the job that completes the operation.
  void finish() noexcept { finished_.store(true, std::memory_order_release); }

  // A step of the call may wait on the calling thread itself, in a system call of its own, instead
  // of queueing its completion here (an exchange on a socket the thread reads and writes itself):
  // when it runs on that thread, nothing else of the call is queued that the wait would hold up,
  // and an interruption would not have to leave the body running on the runtime (a body blocked
  // in a wait cannot be handed over).
  bool may_wait_in_place() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && own_.empty() &&
           queued_.load(std::memory_order_acquire) == 0 && !(check_ != nullptr && check_->leaves_body_running);
  }
  // How long such a wait may last before it must call ask_while_waiting; none without a check.
  std::optional<std::chrono::milliseconds> check_period() const noexcept {
    if (check_ == nullptr) return std::nullopt;
    return check_->every;
  }
  // Asks the check as the queue does between jobs; true once the call has been interrupted, and
  // the wait is to end. (The body's cancellation is a job queued behind the wait.)
  bool ask_while_waiting() {
    if (check_ == nullptr) return false;
    (void)check_->leave();
    return check_->interrupted != nullptr && *check_->interrupted;
  }

  // Runs jobs on this thread until one of them calls finish(), or until `check` asks to leave
  // (false then); either way the queue closes and whatever is left or still comes goes to the
  // runtime, in order. `check` is asked every `check->every`, whether the thread waits or works.
  bool run_until_finished(const IdleCheck* check = nullptr) {
    using Clock = std::chrono::steady_clock;
    // The clock is read when the thread goes to wait, and every few jobs while it works: a call
    // that answers at once never reads it.
    std::optional<Clock::time_point> next_check;
    unsigned jobs_since_read = 0;
    const auto due = [&](bool waiting) {
      if (!check) return false;
      if (!waiting && ++jobs_since_read < 64) return false;
      jobs_since_read = 0;
      const auto now = Clock::now();
      if (!next_check) {
        next_check = now + check->every;
        return false;
      }
      if (now < *next_check) return false;
      next_check = now + check->every;
      return true;
    };
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    check_ = check;
    std::unique_lock lock(mutex_, std::defer_lock);
    while (!finished_) {
      std::unique_ptr<Job> job;
      if (!own_.empty()) {
        if (due(false)) {
          if (check->leave()) break;
          continue;
        }
        job = own_.pop();
      } else {
        lock.lock();
        if (jobs_.empty()) {
          // The next job usually comes within microseconds: poll for it before paying for a
          // sleep. It reads a flag, not the reactor: no system call per turn.
          lock.unlock();
          if (SpinPermit permit; permit) {
            SpinBudget& spin = this_thread_spin_budget();
            const auto until = Clock::now() + spin.next();
            while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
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
          if (!check) {
            ready_.wait(lock, [this] { return !jobs_.empty(); });
          } else {
            if (!next_check) due(true);
            ready_.wait_until(lock, *next_check, [this] { return !jobs_.empty(); });
          }
          sleeping_ = false;
        }
        const bool idle = jobs_.empty();
        if (!idle) {
          job = jobs_.pop();
          queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        lock.unlock();
        if (due(idle)) {
          if (job) own_.push_front(std::move(job));
          if (check->leave()) break;
          continue;
        }
        if (!job) continue;
      }
      WorkScope working;
      job->run();
      job.reset();
    }
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    check_ = nullptr;
    lock.lock();
    open_ = false;
    JobFifo rest = jobs_.take_all();
    lock.unlock();
    while (!own_.empty()) hand_to_runtime(own_.pop());
    while (!rest.empty()) hand_to_runtime(rest.pop());
    return finished_;
  }

 private:
  // The jobs of one call ran one at a time on its thread; handed over, they still run one at a
  // time, on a strand (a call left unfinished goes on as a single chain of work). The strand is
  // made on first use: most calls leave nothing behind.
  void hand_to_runtime(std::unique_ptr<Job> job) {
    std::call_once(leftover_made_, [this] { leftover_.emplace(boost::asio::make_strand(io_)); });
    boost::asio::post(*leftover_, [job = std::shared_ptr<Job>(std::move(job))] { job->run(); });
  }

  boost::asio::io_context& io_;
  std::once_flag leftover_made_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> leftover_;
  std::mutex mutex_;
  std::condition_variable ready_;
  JobFifo jobs_;
  JobFifo own_;  // queued by the calling thread while it runs the call; touched by it alone
  std::atomic<std::thread::id> owner_;  // the calling thread while it runs the call
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  bool sleeping_ = false;
  bool open_ = true;
  std::string note_;
  const IdleCheck* check_ = nullptr;  // while run_until_finished runs; the calling thread's alone
  std::atomic<bool> finished_ = false;  // set by the completing job, wherever it runs
};

class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerQueue> queue) noexcept : queue_(std::move(queue)) {}

  CallerQueue& queue() const noexcept { return *queue_; }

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
