// Every entry point from the interpreter runs its body under this guard: a Python exception that
// is already set passes through, a panic becomes the panic exception, and nothing unwinds into
// the interpreter, except the forced unwind with which the interpreter itself ends a thread while
// it exits. That one must pass through every frame: swallowing it aborts the process, and so does
// meeting a `noexcept` frame on the way, which is why no entry point is `noexcept`.
#pragma once

#include "bindings/py/kit/ref.hpp"
#include "platform/base/forced_unwind.hpp"

namespace zz::py {

// The exception class of a panic: derived directly from BaseException, so `except Exception` does
// not swallow a broken invariant. Created on first use; never added to the module.
PyObject* panic_exception_type();

// Sets the panic exception for the exception being handled (call from a catch block).
void set_panic_from_current() noexcept;

// Writes the message for a panic that happened while an outcome was being handed back, and aborts.
[[noreturn]] void abort_uncaught_panic() noexcept;

template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const PythonError&) {
    return nullptr;
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    set_panic_from_current();
    return nullptr;
  }
}

// For slots that return an int status (0 or -1) such as module exec.
template <class F>
int guarded_status(F&& body) {
  try {
    body();
    return 0;
  } catch (const PythonError&) {
    return -1;
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    set_panic_from_current();
    return -1;
  }
}

// For deallocation: a panic is reported through the unraisable hook and does not propagate.
template <class F>
void guarded_unraisable(F&& body) {
  try {
    body();
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    set_panic_from_current();
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace zz::py
