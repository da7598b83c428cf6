/*
 * Builds this library's Python exception classes lazily and turns a core Error into a pending
 * Python exception. A root class derives from Exception, and each ErrorKind gets one subclass of
 * that root, built from a table of qualified names and docstrings on first request and then cached
 * in atomic cells for the rest of the process. error_to_exception creates an instance of the
 * kind's class with the message and attaches code, kind, wire_kind and retryable attributes.
 * set_error takes the interpreter lock and makes that instance the pending exception, and
 * refuse_made_before_fork uses the same path for a precondition failure.
 */
#include "bindings/py/errors.hpp"

#include <array>
#include <atomic>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/process_bound.hpp"
#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

// One exception class to create: its dotted qualified name, which sets the module and class name,
// and its docstring.
struct ExceptionRow {
  const char* qualified;
  const char* doc;
};

constexpr ExceptionRow kRoot = {
    "zezoruzi.KestrunError",
    "Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, and "
    "`.retryable` so nothing has to parse a message."};

// Indexed by the ErrorKind's numeric value, so the row order must follow ErrorKind's declaration
// order, and the row count is fixed at kErrorKindCount.
constexpr std::array<ExceptionRow, kErrorKindCount> kKindRows = {{
    {"zezoruzi.UnexpectedError",
     "ERR_UNEXPECTED \u2014 no handler claimed this. A bug in the client, not the platform."},
    {"zezoruzi.InvalidArgError",
     "ERR_INVALID_ARG \u2014 refused locally, before any AWS call. Every trap closure lands here."},
    {"zezoruzi.RetryableError", "ERR_RETRYABLE \u2014 transient. Run the identical request again."},
    {"zezoruzi.CredentialsError",
     "ERR_CREDENTIALS \u2014 an identity is wrong or absent; waiting will not fix it."},
    {"zezoruzi.ProtocolError",
     "ERR_PROTOCOL \u2014 the daemon rejected the request on its merits. Read `.wire_kind` to tell a "
     "400 from a 404."},
    {"zezoruzi.BuildWedgedError",
     "ERR_BUILD_WEDGED \u2014 the image build was never scheduled: the clientToken replay "
     "signature."},
    {"zezoruzi.LaunchDiedError",
     "ERR_LAUNCH_DIED \u2014 the ZizorIR reached a terminal state before RUNNING. Read the "
     "message's stateReason."},
    {"zezoruzi.WindowClosedError",
     "ERR_WINDOW_CLOSED \u2014 the ZizorIR ended before the resume (the suspended window, the "
     "maximum duration, or a terminate), and it can't be resumed; launch a new one. The suspended "
     "window ends a VM the idle policy suspended; an explicit suspend stayed resumable 1283 s into "
     "a 60 s window (measured 2026-10-12, us-east-1)."},
    {"zezoruzi.PlatformError",
     "ERR_PLATFORM \u2014 a control-plane failure with no more specific class."},
    {"zezoruzi.TimeoutError",
     "ERR_TIMEOUT \u2014 a client-side deadline elapsed. The VM and the exec are untouched."},
    {"zezoruzi.InterruptedError",
     "ERR_INTERRUPTED \u2014 interrupted after launch; teardown ran and any leak is named."},
    {"zezoruzi.PreconditionError", "ERR_PRECONDITION \u2014 a prerequisite is missing."},
    {"zezoruzi.ExecFailedError",
     "ERR_EXEC_FAILED \u2014 the sandbox worked and the command in it exited non-zero. The one "
     "failure that means nothing is wrong with the platform."},
}};

// Returns a new reference that the caller keeps for good; a failure here is never reported to
// Python and ends the process through panic.
PyObject* new_exception_class(const ExceptionRow& row, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(row.qualified, row.doc, base, nullptr);
  if (!type) {
    // Only a broken interpreter refuses a plain exception class.
    PyObject *t, *v, *tb;
    // PyErr_Fetch takes the pending error and clears the indicator, so the repr below runs with no
    // exception set.
    PyErr_Fetch(&t, &v, &tb);
    std::string debug = "<no error>";
    if (v) {
      Ref r = Ref::steal(PyObject_Repr(v));
      if (r) {
        if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), nullptr)) debug = s;
      }
      // Clears any error that PyObject_Repr or the UTF-8 conversion may have raised, leaving the
      // "<no error>" or repr text as the only detail.
      PyErr_Clear();
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    panic(codec::cat("Failed to initialize new exception type.: ", debug));
  }
  return type;
}

// Once-cells: filled under the interpreter lock and never emptied.
std::atomic<PyObject*> g_root{nullptr};
// One cell per row of kKindRows, all starting null; a null cell means that kind's class has not
// been built yet.
std::array<std::atomic<PyObject*>, kErrorKindCount> g_kinds{};

// Called with a null value when the attribute's string could not be made; in that case, or when
// setting the attribute fails, the error is cleared, the attribute is left off and the exception
// itself survives.
void set_attr_ignoring_failure(PyObject* o, const char* name, PyObject* value) {
  if (!value || PyObject_SetAttrString(o, name, value) < 0) PyErr_Clear();
}

}  // namespace

// The acquire load pairs with the release store, so a caller that sees the pointer also sees a
// fully built class object.
PyObject* kestrun_error_type() {
  if (PyObject* t = g_root.load(std::memory_order_acquire)) return t;
  PyObject* t = new_exception_class(kRoot, PyExc_Exception);
  g_root.store(t, std::memory_order_release);
  return t;
}

// Asks for the root first, so the first request for any kind also creates KestrunError, and every
// kind class shares that one base.
PyObject* exception_type_for_kind(ErrorKind kind) {
  // The kind must be below kErrorKindCount; no bounds check guards this index.
  auto& cell = g_kinds[static_cast<std::size_t>(kind)];
  if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
  PyObject* t = new_exception_class(kKindRows[static_cast<std::size_t>(kind)], kestrun_error_type());
  cell.store(t, std::memory_order_release);
  return t;
}

Ref error_to_exception(const Error& error) {
  PyObject* type = exception_type_for_kind(error.kind);
  // A message that carries bytes from outside (a path, a body excerpt) may not be UTF-8; it must
  // still raise the class of its kind rather than a UnicodeDecodeError.
  Ref message = Ref::check(PyUnicode_DecodeUTF8(error.message.data(),
                                                static_cast<Py_ssize_t>(error.message.size()), "replace"));
  Ref exc = Ref::check(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  // Both code and kind are set from this same code string, and a null result only drops these
  // attributes because of set_attr_ignoring_failure.
  Ref code = Ref::steal(PyUnicode_FromString(error_kind_code(error.kind)));
  set_attr_ignoring_failure(exc.get(), "code", code.get());
  set_attr_ignoring_failure(exc.get(), "kind", code.get());
  if (error.wire_kind) {
    Ref wire = Ref::steal(PyUnicode_FromString(wire_kind_name(*error.wire_kind)));
    set_attr_ignoring_failure(exc.get(), "wire_kind", wire.get());
  } else {
    set_attr_ignoring_failure(exc.get(), "wire_kind", Py_None);
  }
  // True only for ErrorKind::Retryable; every other kind, TimeoutError included, reports False.
  set_attr_ignoring_failure(exc.get(), "retryable",
                            error.kind == ErrorKind::Retryable ? Py_True : Py_False);
  return exc;
}

void set_error(Error error) {
  // Takes the interpreter lock when the calling thread does not hold it.
  struct GilHold {
    PyGILState_STATE state = PyGILState_Ensure();
    ~GilHold() { PyGILState_Release(state); }
  } gil;
  try {
    Ref exc = error_to_exception(error);
    // Passing the instance's own type together with the instance makes the raised object the
    // prepared instance, with its attributes, rather than a fresh one.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } catch (const PythonError&) {
    // The exception that stopped the translation stays set.
  }
}

// class_name is placed into the message as-is after "this", and the Precondition error is raised
// at once, so this call never returns.
void refuse_made_before_fork(const char* class_name) {
  raise_error(Error(ErrorKind::Precondition,
                    codec::cat("this ", class_name, " was made before the process forked, and ", rt::kForkAdvice)));
}

}  // namespace zz::py
