// Python runs its signal handlers on the main thread, between bytecodes. A blocking call made
// there holds the thread in native code, so it asks for them itself while it waits: with the
// interpreter lock taken back for PyErr_CheckSignals alone, at a short period. A handler that
// raises (KeyboardInterrupt, or a program's own handler for SIGTERM) stops the call as cancelling
// its awaitable twin would, and the call then raises what the handler raised.
#pragma once

#include <chrono>
#include <string>

#include "bindings/py/kit/interrupt_scope.hpp"
#include "bindings/py/kit/python.hpp"
#include "bindings/py/kit/ref.hpp"

namespace zz::py {

// How often a blocking call on the main thread looks for a signal: well within the second a user waits for
// Ctrl-C, and rare enough to cost nothing measurable.
inline constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

// True on the thread that runs Python's signal handlers. The lock is held.
bool on_signal_thread();

// What a signal handler raised during a blocking call. It is kept aside while the call winds down
// (which may run Python code of its own, a download's allocation say) and raised at the end.
class RaisedBySignal {
 public:
  // Takes the exception set on this thread; the lock is held.
  void take();
  // Sets it again, to be raised, with `note` added to it (PEP 678) unless empty; the lock is held.
  void restore(const std::string& note);

 private:
  Ref type_, value_, traceback_;
};

// Runs the handlers of signals that arrived, with the lock taken back for them; true when one
// raised, whose exception `raised` then keeps.
bool signal_handler_raised(PyThreadState* state, RaisedBySignal& raised);

}  // namespace zz::py
