// How a body's failure value reaches Python. A body may return `Expected<T, E>`: a value converts
// as T does, a failure sets the exception that `FailureToPy<E>` chooses and unwinds the entry point.
// The kit knows no error type of its own; whoever binds an `E` specializes `FailureToPy<E>`.
#pragma once

#include <utility>

#include "bindings/py/kit/convert.hpp"
#include "platform/base/expected.hpp"

namespace zz::py {

// Specialized per error type: `static void set(E error)` sets the Python exception.
template <class E>
struct FailureToPy;

template <class E>
[[noreturn]] void raise_failure(E error) {
  FailureToPy<E>::set(std::move(error));
  throw PythonError{};
}

template <class T, class E>
struct ToPy<Expected<T, E>> {
  static PyObject* convert(Expected<T, E>&& r) {
    if (!r) raise_failure(std::move(r).error());
    return ToPy<T>::convert(std::move(r).value());
  }
};

template <class E>
struct ToPy<Expected<void, E>> {
  static PyObject* convert(Expected<void, E>&& r) {
    if (!r) raise_failure(std::move(r).error());
    Py_RETURN_NONE;
  }
};

}  // namespace zz::py
