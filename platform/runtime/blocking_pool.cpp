#include "platform/runtime/blocking_pool.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/forced_unwind.hpp"
#include "platform/base/panic.hpp"
#include "platform/runtime/exit_quiesce.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::rt {
namespace {
// An idle thread waits this long for another job before it retires.
constexpr std::chrono::seconds kKeepAlive{10};
}  // namespace

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every idle thread may already be spoken for by jobs queued before this one.
  if (jobs_.size() <= idle_ || threads_ >= kMaxThreads) {
    work_ready_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { thread_loop(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    jobs_.pop_back();
    lock.unlock();
    panic(std::string("OS can't spawn worker thread: ") + e.what());
  }
}

void BlockingPool::thread_loop() {
  detail::enter_runtime_thread(false);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got_work = work_ready_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got_work) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      WorkScope working;
      job();
    } catch (...) {
      if (is_forced_unwind()) throw;  // the thread is being ended: let it go
      // A job reports its own outcome (spawn_blocking carries panics back to the awaiting task);
      // the thread stays for the next job.
    }
    job = nullptr;  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace zz::rt
