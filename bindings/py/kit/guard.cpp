/*
 * Holds the out-of-line parts of the entry-point guard: helpers that set a Python exception and
 * then unwind with PythonError, the panic exception class made on first use, and the step that
 * turns a caught C++ exception into that class with its what() text as message. When even that
 * step fails, the process aborts, so nothing unwinds into the interpreter.
 */
#include "bindings/py/kit/guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "platform/base/panic.hpp"

namespace zz::py {
namespace {

constexpr const char* kNoText = "native code panicked without a message";

}  // namespace

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  // A null result already leaves the interpreter's error set, so only the unwind is added.
  if (!name) throw PythonError{};
  return name;
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonError{};
}

PyObject* panic_exception_type() {
  // Created under the interpreter lock, once; kept for the life of the process.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "zezoruzi.PanicException",
        "A broken invariant inside the native core. Derived from BaseException so that a bare "
        "`except Exception` does not hide it; please report it.",
        PyExc_BaseException, nullptr);
    if (!t) {
      PyErr_Print();
      std::fputs("zezoruzi: could not create the panic exception class\n", stderr);
      std::abort();
    }
    return t;
  }();
  return type;
}

void set_panic_from_current() noexcept {
  try {
    std::string text = kNoText;
    try {
      // Rethrows the exception being handled just to read its text, which is why this must run
      // inside a catch block.
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    // Decoded leniently: a panic must surface as the panic exception even when its text is not
    // UTF-8.
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) abort_uncaught_panic();
    PyErr_SetObject(panic_exception_type(), message.get());
  } catch (...) {
    abort_uncaught_panic();
  }
}

void abort_uncaught_panic() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

}  // namespace zz::py
