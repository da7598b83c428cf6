#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/panic.hpp"

namespace zz::rt {
namespace {

thread_local bool t_runtime_thread = false;
thread_local bool t_worker_thread = false;
thread_local bool t_current_thread_scope = false;

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {
void enter_runtime_thread(bool worker) noexcept {
  pthread_setname_np(pthread_self(), kThreadName);
  t_runtime_thread = true;
  t_worker_thread = worker;
}
}  // namespace detail

bool on_runtime_thread() noexcept { return t_runtime_thread; }
bool on_worker_thread() noexcept { return t_worker_thread; }

CurrentThreadScope::CurrentThreadScope() noexcept : previous_(t_current_thread_scope) {
  t_current_thread_scope = true;
}
CurrentThreadScope::~CurrentThreadScope() { t_current_thread_scope = previous_; }
bool CurrentThreadScope::active() noexcept { return t_current_thread_scope; }

Runtime::Runtime() : keep_running_(io_.get_executor()), target_(default_worker_count()) {}

void Runtime::start() {
  for (std::size_t i = 0; i < target_; ++i) start_worker();
}

void Runtime::start_worker() {
  {
    std::lock_guard lock(workers_mutex_);
    ++running_;
    surplus_.store(static_cast<std::ptrdiff_t>(running_ - blocked_) - static_cast<std::ptrdiff_t>(target_));
  }
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(workers_mutex_);
    --running_;
    surplus_.store(static_cast<std::ptrdiff_t>(running_ - blocked_) - static_cast<std::ptrdiff_t>(target_));
    panic(std::string("OS can't spawn worker thread: ") + e.what());
  }
}

void Runtime::worker_loop() {
  detail::enter_runtime_thread(true);
  for (;;) {
    try {
      io_.run_one();
    } catch (...) {
      // Tasks carry their own panics to their joins; what reaches here escaped a bare completion
      // callback. The worker must outlive it, or the pool would shrink with every such fault.
    }
    if (retire_if_surplus()) return;
  }
}

bool Runtime::retire_if_surplus() {
  if (surplus_.load(std::memory_order_relaxed) <= 0) return false;
  std::lock_guard lock(workers_mutex_);
  if (running_ - blocked_ <= target_) return false;
  --running_;
  surplus_.store(static_cast<std::ptrdiff_t>(running_ - blocked_) - static_cast<std::ptrdiff_t>(target_));
  return true;
}

Runtime::LentThread Runtime::lend_thread() {
  if (!t_worker_thread) return LentThread(nullptr);
  {
    std::lock_guard lock(workers_mutex_);
    ++blocked_;
  }
  try {
    start_worker();
  } catch (...) {
    std::lock_guard lock(workers_mutex_);
    --blocked_;
    throw;
  }
  return LentThread(this);
}

Runtime::LentThread::~LentThread() {
  if (runtime_ == nullptr) return;
  // From here the pool has one thread too many; whichever worker next finishes a handler (this
  // one, usually, as soon as its current handler returns) retires.
  std::lock_guard lock(runtime_->workers_mutex_);
  --runtime_->blocked_;
  runtime_->surplus_.store(static_cast<std::ptrdiff_t>(runtime_->running_ - runtime_->blocked_) -
                           static_cast<std::ptrdiff_t>(runtime_->target_));
}

Runtime& shared_runtime() {
  // The runtime is deliberately leaked: its threads may still be running tasks when the process
  // exits, and destroying the io_context under them (or joining them from a static destructor,
  // while the interpreter is finalizing) would hang or crash the exit. The OS reclaims it all.
  static Runtime* runtime = nullptr;
  static std::string poisoned;
  static std::once_flag built;
  std::call_once(built, [] {
    auto* candidate = new Runtime();
    try {
      candidate->start();
      runtime = candidate;
    } catch (const std::exception& e) {
      // Threads that did start already use `candidate`, so it is never freed.
      poisoned = std::string("a multi-threaded runtime can be built on every platform the module loads on: ") +
                 e.what();
    }
  });
  if (runtime == nullptr) panic(poisoned);
  return *runtime;
}

}  // namespace zz::rt
