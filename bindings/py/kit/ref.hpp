// An owning reference to a Python object: released when it goes out of scope.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/kit/python.hpp"

namespace zz::py {

// Lets go of one owned reference (null: nothing), unless this thread may not touch Python now: a
// thread the interpreter ends while it finalizes unwinds without the lock while the exiting thread
// collects garbage, and a release there corrupts the collector's lists. The reference is then left
// (a leak at exit).
inline void release_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (may_touch_python()) {
    Py_DECREF(o);
  } else {
    count_reference_left();
  }
}

// Shared ownership of one owned reference, for storage a Python object lends to native code: the
// reference goes with the last owner, by `release_reference`.
inline std::shared_ptr<void> shared_reference(PyObject* o) {
  return std::shared_ptr<void>(o, [](void* p) { release_reference(static_cast<PyObject*>(p)); });
}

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
      release_reference(std::exchange(o_, std::exchange(other.o_, nullptr)));
    }
    return *this;
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref& operator=(const Ref& other) {
    Ref copy(other);
    *this = std::move(copy);
    return *this;
  }
  ~Ref() { release_reference(o_); }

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
