// The interpreter ends its other threads from inside: once finalization has begun, a thread that
// takes the interpreter lock (other than the one finalizing) is ended on the spot with a forced
// unwind, which C++ frames cannot always let through. So a thread that comes back from a wait with
// the lock released passes one gate before it takes the lock again, and the module's exit hook
// (run by atexit, before finalization begins) closes that gate: under one lock it marks the gate
// closed, then waits, with the interpreter lock released, until every thread inside has taken the
// lock and left. A thread that arrives later never takes the lock again.
#pragma once

#include "bindings/py/kit/python.hpp"
#include "platform/base/function_ref.hpp"

namespace zz::py {

// Takes the interpreter lock back with the state `PyEval_SaveThread` gave. Once the gate is closed,
// a thread other than the exiting one does not return: it waits to be ended with the process, as a
// daemon thread would be.
void reenter_interpreter(PyThreadState* state);

// Runs `work` with the interpreter lock taken by a thread that may have no Python state of its own
// (a runtime thread), for the few things that cannot wait for an event loop that is gone. It passes
// the gate and stays inside until `work` has run, so that the exit hook waits for it; once the gate
// is closed, nothing runs and the answer is false.
bool with_interpreter_lock_on_any_thread(FunctionRef<void()> work);

// The module's exit hook: closes the gate. Called with the interpreter lock held, on the thread
// that goes on to finalize the interpreter, which keeps passing the gate.
void close_exit_gate();

// Whether this thread may touch Python objects now: it holds the interpreter lock, and the gate is
// open or this is the exiting thread. False on the unwind of a thread the interpreter ends while it
// finalizes (that thread holds no lock while the exiting one collects garbage), and on any thread
// that let the lock go; what would be released there is left instead, a leak at exit rather than a
// corrupted heap. Never takes a lock.
bool may_touch_python() noexcept;

// How many references were left because this thread could not touch Python (see `may_touch_python`),
// for tests: ordinary work leaves none.
unsigned long references_left_unreleased() noexcept;

// Counts one reference left behind (see `references_left_unreleased`).
void count_reference_left() noexcept;

}  // namespace zz::py
