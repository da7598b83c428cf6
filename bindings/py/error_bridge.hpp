// How the binding layer hands an operation's Error to Python: the exception of its kind is set
// and the entry point unwinds (the classes and the translation live in bindings/py/errors).
#pragma once

#include "bindings/py/kit/failure.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::py {

// Sets the exception of the error's kind. Takes the error by value: it is released afterwards.
void set_error(Error error);

template <>
struct FailureToPy<Error> {
  static void set(Error error) { set_error(std::move(error)); }
};

[[noreturn]] inline void raise_error(Error error) { raise_failure(std::move(error)); }

}  // namespace zz::py
