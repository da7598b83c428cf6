#include "platform/runtime/exit_quiesce.hpp"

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
void (*g_stop_contexts)() = nullptr;

[[noreturn]] void wait_for_the_process_to_end() {
  for (;;) pause();
}

void quiesce_at_exit() {
  g_exiting.store(true);
  if (g_stop_contexts != nullptr) g_stop_contexts();
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (g_working.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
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

bool exiting() noexcept { return g_exiting.load(std::memory_order_relaxed); }

void register_exit_quiesce(void (*stop_contexts)()) {
  static std::once_flag registered;
  std::call_once(registered, [stop_contexts] {
    g_stop_contexts = stop_contexts;
    std::atexit(&quiesce_at_exit);
  });
}

}  // namespace zz::rt
