// The module's exception hierarchy: KestrunError and one subclass per error kind.
#pragma once

#include "bindings/py/kit/ref.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::py {

// The root class (base Exception), created on first use; a borrowed reference kept until exit.
PyObject* kestrun_error_type();
// The class of one kind (base KestrunError), created on first use.
PyObject* exception_type_for_kind(ErrorKind kind);
// A fully made exception for `error`: its message, `code`, `kind`, `wire_kind` and `retryable`.
Ref error_to_exception(const Error& error);

}  // namespace zz::py
