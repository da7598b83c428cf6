// An owning reference to a Python object: released when it goes out of scope.
#pragma once

#include <string>
#include <utility>

#include "bindings/py/kit/python.hpp"

namespace zz::py {

// Thrown inside the binding layer when a Python exception has been set; the entry point catches it
// and returns NULL to the interpreter, leaving the exception in place.
struct PythonError {};

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Takes over a new reference that must not be null: a null means a Python exception is set.
  static Ref check(PyObject* o) {
    if (!o) throw PythonError{};
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref& operator=(const Ref& other) {
    Ref copy(other);
    *this = std::move(copy);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Raises `type` with `message` and unwinds to the entry point.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// An interned name, for attributes and methods looked up on every call: keep it in a static, so
// that the text is made into a Python string once (a name given as C text is made anew each time).
PyObject* interned(const char* text);

}  // namespace zz::py
