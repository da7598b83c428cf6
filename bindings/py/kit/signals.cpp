/*
 * Keeps per-thread state for blocking calls that Python signal handlers may stop.
 * `on_signal_thread` caches the main thread's ident for each runtime generation. An
 * `InterruptibleCall` makes its `RaisedBySignal` the thread's current one and puts back the
 * previous one when it ends, so nested calls stack. `hand_to_blocking_call` moves a pending
 * exception into the current call once. `signal_handler_raised` reports that handed exception, or
 * runs the handlers with the lock taken back. `RaisedBySignal` holds a fetched exception until
 * `restore` sets it again.
 */
#include "bindings/py/kit/signals.hpp"

#include <cstdint>
#include <optional>

#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/kit/ref.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::py {
namespace {

thread_local bool t_runs_on = false;
// The interruptible blocking call running on this thread, and whether Python code it ran handed it
// an exception.
thread_local RaisedBySignal* t_call_raised = nullptr;
thread_local bool t_call_handed = false;

// The main thread's identity, read from the threading module once per process: a forked child's
// main thread is the one that forked.
struct MainThread {
  // Starts at all ones, so the first call in any other generation reads the main thread.
  std::uint64_t generation = ~std::uint64_t{0};
  unsigned long ident = 0;
  bool known = false;
};

MainThread g_main;  // read and written with the interpreter lock held

// Every failure clears the exception it set and answers nullopt, so no error is left on the
// caller's thread.
std::optional<unsigned long> main_thread_ident() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) {
    PyErr_Clear();
    return std::nullopt;
  }
  // An error comes back as a value like any other, so PyErr_Occurred is what tells them apart.
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool on_signal_thread() {
  const std::uint64_t generation = rt::runtime_generation();
  // A new runtime generation, such as in a forked child, makes it read again, since the child's
  // main thread is the one that forked.
  if (g_main.generation != generation) {
    auto ident = main_thread_ident();
    // A failed read caches nothing: the generation stays as it was, so the next call tries again,
    // and meanwhile the answer is false.
    if (!ident) return false;
    g_main = {generation, *ident, true};
  }
  return g_main.known && PyThread_get_thread_ident() == g_main.ident;
}

void RaisedBySignal::take() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes `value` an exception instance, which `restore` needs to call `add_note`.
  PyErr_NormalizeException(&type, &value, &traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
}

void RaisedBySignal::restore(const std::string& note) {
  if (!note.empty() && value_) {
    Ref added = Ref::steal(PyObject_CallMethod(value_.get(), "add_note", "s#", note.data(),
                                               static_cast<Py_ssize_t>(note.size())));
    if (!added) PyErr_Clear();  // the handler's exception matters more than the note
  }
  // The three references pass to PyErr_Restore, which takes them over; the members are left empty.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool signal_handler_raised(PyThreadState* state, RaisedBySignal& raised) {
  // A handed exception already sits in `raised`, so the answer needs no lock and no handler run.
  if (t_call_handed && t_call_raised == &raised) return true;
  reenter_interpreter(state);
  const bool stop = PyErr_CheckSignals() != 0;
  if (stop) raised.take();
  // Gives the lock up again, so the call goes on waiting without it.
  PyEval_SaveThread();
  return stop;
}

// The outer call's state is saved so that, when this one ends, the outer call is current again
// with its own handed flag.
InterruptibleCall::InterruptibleCall(RaisedBySignal& raised) noexcept
    : raised_(&raised), previous_(t_call_raised), previous_handed_(t_call_handed) {
  t_call_raised = &raised;
  t_call_handed = false;
}

InterruptibleCall::~InterruptibleCall() {
  t_call_raised = previous_;
  t_call_handed = previous_handed_;
}

// Comparing with the thread's current call keeps an inner call's hand-over from reading as this
// one's.
bool InterruptibleCall::handed() const noexcept { return t_call_handed && t_call_raised == raised_; }

bool hand_to_blocking_call() {
  // Only the first exception is taken over: a second one, or one set while no call runs here, is
  // left in place.
  if (t_call_raised == nullptr || t_call_handed || !PyErr_Occurred()) return false;
  t_call_raised->take();
  t_call_handed = true;
  return true;
}

// The previous value is kept so nested scopes give back the outer setting.
RunsOnWhenInterrupted::RunsOnWhenInterrupted() noexcept : previous_(t_runs_on) { t_runs_on = true; }
RunsOnWhenInterrupted::~RunsOnWhenInterrupted() { t_runs_on = previous_; }
bool runs_on_when_interrupted() noexcept { return t_runs_on; }

}  // namespace zz::py
