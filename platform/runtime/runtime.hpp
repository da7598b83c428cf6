// The one asynchronous runtime of the process: an io_context run by worker threads, and a pool of
// threads for jobs that block. Everything asynchronous in the process runs here; nothing creates a
// runtime of its own, so there is one set of threads however many clients and calls there are.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/runtime/blocking_pool.hpp"

namespace zz::rt {

// The name of every thread the runtime starts, worker or blocking-pool thread.
inline constexpr const char* kThreadName = "zezoruzi-py";

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }
  // The number of workers that run tasks (threads lent during blocking calls come on top).
  std::size_t worker_count() const noexcept { return target_; }

  // Runs `job` on a blocking-pool thread. Panics when the system refuses a new thread.
  void submit_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

  // While a worker thread blocks (block_on), the pool gets another thread in its place so that
  // the tasks queued behind it keep running; the extra thread retires once the pool is back to
  // its size. On any other thread this lends nothing.
  class LentThread {
   public:
    LentThread(LentThread&&) = delete;
    LentThread& operator=(LentThread&&) = delete;
    ~LentThread();

   private:
    friend class Runtime;
    explicit LentThread(Runtime* runtime) : runtime_(runtime) {}
    Runtime* runtime_;  // null when nothing was lent
  };
  [[nodiscard]] LentThread lend_thread();

 private:
  friend Runtime& shared_runtime();
  Runtime();
  void start();
  void start_worker();
  void worker_loop();
  bool retire_if_surplus();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<Executor> keep_running_;
  std::size_t target_;
  std::mutex workers_mutex_;
  std::size_t running_ = 0;  // worker threads alive
  std::size_t blocked_ = 0;  // of them, inside a blocking call
  // running_ - blocked_ - target_, readable without the lock on every turn of a worker.
  std::atomic<std::ptrdiff_t> surplus_{0};
  BlockingPool blocking_;
};

// The shared runtime, built by the first call in the process (concurrent first calls wait for that
// one build). A failed build panics, and so does every later call: no second build is tried.
Runtime& shared_runtime();

// True on a thread the runtime started (a worker or a blocking-pool thread).
bool on_runtime_thread() noexcept;
// True on a worker thread of the runtime, where blocking would hold up other tasks.
bool on_worker_thread() noexcept;

// Marks the current thread as running a single-threaded executor for as long as the scope lives.
// Such an executor cannot hand its other work off while the thread blocks, so block_on refuses to
// run there ("can call blocking only when running on the multi-threaded runtime"). The shared
// runtime is always multi-threaded; the scope exists for code (and tests) that drive an executor
// of their own on the calling thread. Scopes nest.
class CurrentThreadScope {
 public:
  CurrentThreadScope() noexcept;
  ~CurrentThreadScope();
  CurrentThreadScope(const CurrentThreadScope&) = delete;
  CurrentThreadScope& operator=(const CurrentThreadScope&) = delete;
  static bool active() noexcept;

 private:
  bool previous_;
};

namespace detail {
// Names the calling thread "zezoruzi-py" and records that the runtime started it.
void enter_runtime_thread(bool worker) noexcept;
}  // namespace detail

}  // namespace zz::rt
