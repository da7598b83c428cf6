#include "bindings/py/kit/exit_gate.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zz::py {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable emptied;
  bool closed = false;
  int inside = 0;
  std::thread::id exiting;
  // `closed` and `exiting` again, for threads that must not take the mutex: set once, `exiting`
  // published by the store of `closed_now`.
  std::atomic<bool> closed_now{false};
  pthread_t exiting_thread{};
};

// Never destroyed: parked threads still refer to it while the process runs its exit handlers. A
// forked child gets a fresh one, since the parent's lock may have been held by a thread that the
// child does not have.
Gate* g_gate = new Gate;

void fresh_gate_in_forked_child() { g_gate = new Gate; }

[[noreturn]] void wait_for_the_process_to_end() {
  for (;;) pause();
}

std::atomic<unsigned long> g_left{0};

// `PyGILState_Check`: part of the interpreter's C API since 3.4 and exported by every release since,
// but not declared by the limited API's headers, so it is looked up once rather than linked. Without
// it every thread counts as holding the lock, as before the check existed.
using LockCheck = int (*)();
LockCheck interpreter_lock_check() {
  static const LockCheck check = reinterpret_cast<LockCheck>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return check;
}

}  // namespace

void reenter_interpreter(PyThreadState* state) {
  static const bool hooked = pthread_atfork(nullptr, nullptr, &fresh_gate_in_forked_child) == 0;
  (void)hooked;
  Gate& gate = *g_gate;
  bool refused = false;
  {
    std::lock_guard lock(gate.mutex);
    refused = gate.closed && std::this_thread::get_id() != gate.exiting;
    if (!refused) ++gate.inside;
  }
  if (refused) wait_for_the_process_to_end();
  PyEval_RestoreThread(state);
  std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.emptied.notify_all();
}

bool with_interpreter_lock_on_any_thread(FunctionRef<void()> work) {
  Gate& gate = *g_gate;
  {
    std::lock_guard lock(gate.mutex);
    if (gate.closed) return false;
    ++gate.inside;
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  work();
  PyGILState_Release(state);
  std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.emptied.notify_all();
  return true;
}

void close_exit_gate() {
  Gate& gate = *g_gate;
  {
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
    gate.exiting = std::this_thread::get_id();
    gate.exiting_thread = pthread_self();
    gate.closed_now.store(true, std::memory_order_release);
    if (gate.inside == 0) return;
  }
  // The threads inside are waiting for the interpreter lock: hand it over until they have left.
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock lock(gate.mutex);
    gate.emptied.wait(lock, [&] { return gate.inside == 0; });
  }
  PyEval_RestoreThread(saved);
}

bool may_touch_python() noexcept {
  const Gate& gate = *g_gate;
  if (gate.closed_now.load(std::memory_order_acquire) && !pthread_equal(gate.exiting_thread, pthread_self())) {
    return false;
  }
  const LockCheck check = interpreter_lock_check();
  return check == nullptr || check() != 0;
}

unsigned long references_left_unreleased() noexcept { return g_left.load(std::memory_order_relaxed); }

void count_reference_left() noexcept { g_left.fetch_add(1, std::memory_order_relaxed); }

}  // namespace zz::py
