#include "platform/runtime/exit_quiesce.hpp"

#include "platform/boostimpl/error_categories.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zz::rt {
namespace {

// How long the exit handler waits for handlers already running; past it the exit goes on.
constexpr auto kDrainLimit = std::chrono::seconds(1);

std::atomic<bool> g_exiting{false};
std::atomic<int> g_working{0};
std::atomic<int> g_in_library{0};
thread_local bool t_runs_exit_handlers = false;
void (*g_stop_contexts)() = nullptr;

[[noreturn]] void wait_for_the_process_to_end() {
  for (;;) pause();
}

void quiesce_at_exit() {
  t_runs_exit_handlers = true;
  g_exiting.store(true);
  if (g_stop_contexts != nullptr) g_stop_contexts();
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (g_working.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (g_in_library.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

WorkScope::WorkScope() {
  // Counted first, checked second (and the exit handler does the reverse), so that either the
  // handler sees this work or this thread sees the handler.
  g_working.fetch_add(1);
  if (g_exiting.load()) {
    g_working.fetch_sub(1);
    wait_for_the_process_to_end();
  }
}

WorkScope::~WorkScope() { g_working.fetch_sub(1); }

LibraryCall::LibraryCall() {
  // The same handshake as a handler's: counted first, checked second.
  g_in_library.fetch_add(1);
  if (g_exiting.load()) {
    g_in_library.fetch_sub(1);
    if (!t_runs_exit_handlers) wait_for_the_process_to_end();
    admitted_ = false;
  }
}

LibraryCall::~LibraryCall() {
  if (!admitted_) return;
  g_in_library.fetch_sub(1);
  if (g_exiting.load() && !t_runs_exit_handlers) wait_for_the_process_to_end();
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_relaxed); }

void register_exit_quiesce(void (*stop_contexts)()) {
  static std::once_flag registered;
  std::call_once(registered, [stop_contexts] {
    g_stop_contexts = stop_contexts;
    // Built before the handler is registered, the categories are destroyed after it has run.
    boostimpl::build_error_categories();
    std::atexit(&quiesce_at_exit);
    // Threads inside the library when the process forks do not exist in the child, whose exit
    // would otherwise wait for them for ever.
    pthread_atfork(nullptr, nullptr, [] { g_in_library.store(0); });
  });
}

}  // namespace zz::rt
