// Threads for jobs that block (file work, hashing): started on demand up to a bound, each retiring
// after a while without work, so that a blocking job never occupies a worker of the runtime.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zz::rt {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when no idle one can take it. Panics with
  // "OS can't spawn worker thread: {}" when the system refuses the thread.
  void submit(std::function<void()> job);

 private:
  void thread_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace zz::rt
