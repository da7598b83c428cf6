#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/base/forced_unwind.hpp"
#include "platform/base/panic.hpp"
#include "platform/runtime/exit_quiesce.hpp"

namespace zz::rt {

// One worker: its context and the threads that run it (one, and a second while the first is lent
// out to a blocking call).
struct Runtime::Worker {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<Executor> keep_running{io.get_executor()};
  std::atomic<int> threads{0};
  std::atomic<int> retire{0};  // threads asked to leave once their current handler is done
  std::atomic<int> tasks{0};   // tasks placed here that have not ended yet

  void start_thread();
  void loop();
  bool spin_for_work();
  bool retire_if_asked();
};

namespace {

thread_local bool t_runtime_thread = false;
thread_local Runtime::Worker* t_worker = nullptr;
thread_local bool t_current_thread_scope = false;

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {
void enter_runtime_thread(bool worker) noexcept {
  pthread_setname_np(pthread_self(), kThreadName);
  t_runtime_thread = true;
  (void)worker;
}
}  // namespace detail

bool on_runtime_thread() noexcept { return t_runtime_thread; }
bool on_worker_thread() noexcept { return t_worker != nullptr; }

CurrentThreadScope::CurrentThreadScope() noexcept : previous_(t_current_thread_scope) {
  t_current_thread_scope = true;
}
CurrentThreadScope::~CurrentThreadScope() { t_current_thread_scope = previous_; }
bool CurrentThreadScope::active() noexcept { return t_current_thread_scope; }

Runtime::Runtime() {
  const std::size_t n = default_worker_count();
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
}

void Runtime::start() {
  for (auto& w : workers_) w->start_thread();
}

void Runtime::stop_contexts() {
  for (auto& w : workers_) w->io.stop();
}

Runtime::Worker& Runtime::home_worker() noexcept {
  // Each outside thread keeps to one worker, handed out in turn: its consecutive calls then find
  // that worker still awake from the previous one, and different threads spread over the workers.
  thread_local std::size_t home = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return *workers_[home % workers_.size()];
}

Runtime::Executor Runtime::executor() noexcept {
  if (t_worker != nullptr) return t_worker->io.get_executor();
  return home_worker().io.get_executor();
}

bool Runtime::owns(const boost::asio::execution_context& context) const noexcept {
  return std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) { return &w->io == &context; });
}

Runtime::TaskPlace Runtime::place_task() noexcept {
  constexpr int kTasksBeforeSpreading = 2;
  Worker* worker = t_worker;
  if (worker == nullptr) {
    worker = &home_worker();
    if (worker->tasks.load(std::memory_order_relaxed) >= kTasksBeforeSpreading) {
      worker = workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()].get();
    }
  }
  worker->tasks.fetch_add(1, std::memory_order_relaxed);
  return TaskPlace{worker->io.get_executor(), &worker->tasks};
}

Runtime::TaskPlace Runtime::place_batch() noexcept {
  // One worker serves the batches of one thread until it has kTasksBeforeSpreading tasks in
  // flight: a few calls then share its wake-ups, where spread over every worker each would wake a
  // thread of its own. Beyond it, the worker that runs the fewest, so that many calls in flight
  // have every core's worth of signing, parsing and system calls at their disposal; each call
  // keeps to the worker it started on, with the connections made there (see the connection pool).
  Worker* worker = t_worker != nullptr ? t_worker : &home_worker();
  int fewest = worker->tasks.load(std::memory_order_relaxed);
  if (fewest < kTasksBeforeSpreading) return TaskPlace{worker->io.get_executor(), &worker->tasks};
  for (auto& w : workers_) {
    const int tasks = w->tasks.load(std::memory_order_relaxed);
    if (tasks < fewest) {
      worker = w.get();
      fewest = tasks;
    }
  }
  return TaskPlace{worker->io.get_executor(), &worker->tasks};
}

void Runtime::Worker::start_thread() {
  threads.fetch_add(1);
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error& e) {
    threads.fetch_sub(1);
    panic(std::string("OS can't spawn worker thread: ") + e.what());
  }
}

void Runtime::Worker::loop() {
  detail::enter_runtime_thread(true);
  t_worker = this;
  for (;;) {
    try {
      WorkScope working;
      if (!spin_for_work()) io.run_one();
    } catch (...) {
      if (is_forced_unwind()) throw;  // the thread is being ended: let it go
      // Tasks carry their own panics to their joins; what reaches here escaped a bare completion
      // callback. The worker must outlive it, or the runtime would shrink with every such fault.
    }
    if (retire_if_asked()) return;
  }
}

namespace {
std::atomic<int> g_spinning{0};
const int g_max_spinning = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
}  // namespace

SpinPermit::SpinPermit() noexcept
    : granted_(g_spinning.fetch_add(1, std::memory_order_relaxed) < g_max_spinning) {
  if (!granted_) g_spinning.fetch_sub(1, std::memory_order_relaxed);
}

SpinPermit::~SpinPermit() {
  if (granted_) g_spinning.fetch_sub(1, std::memory_order_relaxed);
}

SpinBudget& this_thread_spin_budget() noexcept {
  thread_local SpinBudget budget{kSpinBeforeSleep};
  return budget;
}

bool Runtime::Worker::spin_for_work() {
  // A thread that goes to sleep costs tens of microseconds to wake again, which dwarfs the handlers
  // it runs; so an idle worker keeps polling its context for a moment before it sleeps, and work
  // that arrives right after it went quiet (the next step of a request) finds it awake.
  SpinPermit permit;
  if (!permit) return false;
  SpinBudget& spin = this_thread_spin_budget();
  const auto until = std::chrono::steady_clock::now() + spin.next();
  do {
    if (io.poll_one() > 0) {
      spin.found();
      return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  spin.missed();
  return false;
}

bool Runtime::Worker::retire_if_asked() {
  int asked = retire.load(std::memory_order_relaxed);
  while (asked > 0) {
    if (retire.compare_exchange_weak(asked, asked - 1)) {
      threads.fetch_sub(1);
      return true;
    }
  }
  return false;
}

Runtime::LentThread Runtime::lend_thread() {
  if (t_worker == nullptr) return LentThread(nullptr);
  t_worker->start_thread();
  return LentThread(t_worker);
}

Runtime::LentThread::~LentThread() {
  if (worker_ == nullptr) return;
  // The context has a thread too many from here; whichever of its threads next finishes a handler
  // (this one, usually, as soon as its blocking call returns) leaves. The empty handler makes sure
  // one of them does even if no other work comes.
  worker_->retire.fetch_add(1);
  boost::asio::post(worker_->io, [] {});
}

namespace {

// The runtime of this process, and what its build needs. A forked child has only the thread that
// called fork(): the parent's workers are gone and their locks may be held forever, so the child
// starts from nothing and builds a runtime of its own on first use. The parent's runtime is
// abandoned, never freed: objects made before the fork still point into it.
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<std::uint64_t> g_generation{0};
std::mutex* g_build_mutex = new std::mutex;
const std::string* g_poisoned = nullptr;

void start_afresh_in_forked_child() {
  g_runtime.store(nullptr, std::memory_order_release);
  g_build_mutex = new std::mutex;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

void stop_every_context() {
  if (Runtime* runtime = g_runtime.load(std::memory_order_acquire)) runtime->stop_contexts();
}

}  // namespace

std::uint64_t runtime_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

Runtime& shared_runtime() {
  // The runtime is deliberately leaked: its threads may still be running tasks when the process
  // exits, and destroying the io_context under them (or joining them from a static destructor,
  // while the interpreter is finalizing) would hang or crash the exit. The OS reclaims it all.
  if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(*g_build_mutex);
  if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
  if (g_poisoned != nullptr) panic(*g_poisoned);
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, &start_afresh_in_forked_child); });
  register_exit_quiesce(&stop_every_context);
  auto* candidate = new Runtime();
  try {
    candidate->start();
  } catch (const std::exception& e) {
    // Threads that did start already use `candidate`, so it is never freed.
    g_poisoned = new std::string(
        std::string("a multi-threaded runtime can be built on every platform the module loads on: ") + e.what());
    panic(*g_poisoned);
  }
  g_runtime.store(candidate, std::memory_order_release);
  return *candidate;
}

}  // namespace zz::rt
