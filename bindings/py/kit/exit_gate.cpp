#include "bindings/py/kit/exit_gate.hpp"

#include <pthread.h>
#include <unistd.h>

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
};

// Never destroyed: parked threads still refer to it while the process runs its exit handlers. A
// forked child gets a fresh one, since the parent's lock may have been held by a thread that the
// child does not have.
Gate* g_gate = new Gate;

void fresh_gate_in_forked_child() { g_gate = new Gate; }

[[noreturn]] void wait_for_the_process_to_end() {
  for (;;) pause();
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

void close_exit_gate() {
  Gate& gate = *g_gate;
  {
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
    gate.exiting = std::this_thread::get_id();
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

}  // namespace zz::py
