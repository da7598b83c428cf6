// The interpreter ends its other threads from inside: once finalization has begun, a thread that
// takes the interpreter lock (other than the one finalizing) is ended on the spot with a forced
// unwind, which C++ frames cannot always let through. So a thread that comes back from a wait with
// the lock released passes one gate before it takes the lock again, and the module's exit hook
// (run by atexit, before finalization begins) closes that gate: under one lock it marks the gate
// closed, then waits, with the interpreter lock released, until every thread inside has taken the
// lock and left. A thread that arrives later never takes the lock again.
#pragma once

#include "bindings/py/kit/python.hpp"

namespace zz::py {

// Takes the interpreter lock back with the state `PyEval_SaveThread` gave. Once the gate is closed,
// a thread other than the exiting one does not return: it waits to be ended with the process, as a
// daemon thread would be.
void reenter_interpreter(PyThreadState* state);

// The module's exit hook: closes the gate. Called with the interpreter lock held, on the thread
// that goes on to finalize the interpreter, which keeps passing the gate.
void close_exit_gate();

}  // namespace zz::py
