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
// raised, whose exception `raised` then keeps. True as well when Python code the call ran on this
// thread handed its exception over (see InterruptibleCall).
bool signal_handler_raised(PyThreadState* state, RaisedBySignal& raised);

// A blocking call that a signal handler may stop, for its life on this thread. Python code the
// call runs here (a callback) is where a handler may raise instead, between the callback's
// bytecodes: the callback hands such an exception to the call with hand_to_blocking_call, and
// the call stops at its next check as if the handler had raised while it waited.
class InterruptibleCall {
 public:
  explicit InterruptibleCall(RaisedBySignal& raised) noexcept;
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

  // True once a callback handed this call an exception.
  bool handed() const noexcept;

 private:
  RaisedBySignal* raised_;
  RaisedBySignal* previous_;
  bool previous_handed_;
};

// Takes the exception set on this thread over for the interruptible call running here: true, the
// exception no longer set; false, the exception left as it is, when none runs here. The lock is
// held.
bool hand_to_blocking_call();

}  // namespace zz::py
