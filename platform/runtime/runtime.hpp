// The one asynchronous runtime of the process: worker threads, each running an io_context of its
// own, and a pool of threads for jobs that block. Everything asynchronous in the process runs here;
// nothing creates a runtime of its own, so there is one set of threads however many clients and
// calls there are. One context per worker (rather than one context shared by all of them) keeps a
// task, and the I/O objects made on its executor, on one thread: posting work wakes at most that
// thread, where a shared context would wake idle workers in cascades that cost more than the work.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

  // Where new work and new I/O objects go: on a worker thread, that worker's own context (the
  // work stays where it was made); on any other thread, the worker that thread was given.
  Executor executor() noexcept;

  // Where a new task goes, and the count of running tasks it joins there (the task lowers it when
  // it ends). On a worker thread, that worker. From any other thread, the worker that thread was
  // given while it runs at most a couple of tasks (a lone call then finds it awake, with no other
  // thread to wake); beyond that the workers in turn, so that the many calls an event loop starts
  // share the workers instead of queueing on one.
  struct TaskPlace {
    Executor executor;
    std::atomic<int>* running;
  };
  TaskPlace place_task() noexcept;
  // Where a batch of tasks that an outside thread starts together goes (see submissions.hpp): that
  // thread's worker while it runs fewer than kTasksBeforeSpreading tasks, else the worker that
  // runs the fewest. The count is not raised: each task of the batch raises it.
  TaskPlace place_batch() noexcept;
  static constexpr int kTasksBeforeSpreading = 8;
  // True when `context` is one of the workers' contexts.
  bool owns(const boost::asio::execution_context& context) const noexcept;
  // The number of workers that run tasks (threads lent during blocking calls come on top).
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // Makes every worker's context return from its wait without starting another handler (the
  // process is exiting).
  void stop_contexts();

  // Runs `job` on a blocking-pool thread. Panics when the system refuses a new thread.
  void submit_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

  struct Worker;

  // While a worker thread blocks (block_on), its context gets another thread in its place so that
  // the tasks queued there keep running; one of the two retires once the blocking call is over. On
  // any other thread this lends nothing.
  class LentThread {
   public:
    LentThread(LentThread&&) = delete;
    LentThread& operator=(LentThread&&) = delete;
    ~LentThread();

   private:
    friend class Runtime;
    explicit LentThread(Worker* worker) : worker_(worker) {}
    Worker* worker_;  // null when nothing was lent
  };
  [[nodiscard]] LentThread lend_thread();

 private:
  friend Runtime& shared_runtime();
  Runtime();
  void start();
  Worker& home_worker() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  BlockingPool blocking_;
};

// How long an idle worker, and a thread waiting in block_on, poll before they sleep.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// Leave to poll before sleeping. Polling pays only while a core is free to do it: with every
// caller and worker polling, a machine with two cores spends its time waiting instead of working
// (a blocking call cost two to three times its wall time in CPU). So at most one thread per four
// cores (one at least) polls at a time; a thread refused the leave sleeps at once.
class SpinPermit {
 public:
  SpinPermit() noexcept;
  ~SpinPermit();
  SpinPermit(const SpinPermit&) = delete;
  SpinPermit& operator=(const SpinPermit&) = delete;
  explicit operator bool() const noexcept { return granted_; }

 private:
  bool granted_;
};

// How long one thread polls next time: twice as long (up to `cap`) after a poll that found work,
// half as long after one that found none. Where answers come quickly a thread keeps polling and
// never pays for a sleep; where they come late (a busy machine, a slow server) it soon polls for
// next to nothing instead of burning a core in every wait.
class SpinBudget {
 public:
  explicit SpinBudget(std::chrono::nanoseconds cap) noexcept : cap_(cap), next_(cap) {}
  std::chrono::nanoseconds next() const noexcept { return next_; }
  void found() noexcept { next_ = std::min(cap_, next_ * 2); }
  void missed() noexcept { next_ = std::max(kFloor, next_ / 2); }

 private:
  static constexpr std::chrono::nanoseconds kFloor{1000};
  std::chrono::nanoseconds cap_;
  std::chrono::nanoseconds next_;
};

// The calling thread's own budget (workers and threads waiting in block_on alike).
SpinBudget& this_thread_spin_budget() noexcept;

// Tells the processor that this thread is polling (a pause between polls of a flag).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The shared runtime, built by the first call in the process (concurrent first calls wait for that
// one build). A failed build panics, and so does every later call: no second build is tried.
Runtime& shared_runtime();

// Counts the forks this process came out of since the module loaded (0 in the original process).
// Objects bound to the runtime record it when made: one made before a fork finds it changed.
std::uint64_t runtime_generation() noexcept;

// Marks an object bound to the process that made it (its connections, tasks and channels belong
// to that process's runtime); copies keep the mark of the original.
struct MadeInProcess {
  std::uint64_t generation = runtime_generation();
  bool before_fork() const noexcept { return generation != runtime_generation(); }
};

// What every refusal of an object made before a fork ends with.
inline constexpr const char* kForkAdvice =
    "clients do not survive a fork: make them after the fork, in the process that uses them, or start processes "
    "with the 'spawn' method";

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
