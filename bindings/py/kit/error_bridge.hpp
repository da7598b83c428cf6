// How the binding layer hands an operation's Error to Python: the exception of its kind is set
// and the entry point unwinds (the classes and the translation live in bindings/py/errors).
#pragma once

#include "bindings/py/kit/convert.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::py {

// Sets the exception of the error's kind. Takes the error by value: it is released afterwards.
void set_error(Error error);

[[noreturn]] inline void raise_error(Error error) {
  set_error(std::move(error));
  throw PythonError{};
}

template <class T>
struct ToPy<Result<T>> {
  static PyObject* convert(Result<T>&& r) {
    if (!r) raise_error(std::move(r).error());
    return ToPy<T>::convert(std::move(r).value());
  }
};

template <>
struct ToPy<Status> {
  static PyObject* convert(Status&& r) {
    if (!r) raise_error(std::move(r).error());
    Py_RETURN_NONE;
  }
};

}  // namespace zz::py
