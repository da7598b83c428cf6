#include "bindings/py/kit/class.hpp"

namespace zz::py {

bool g_registering = false;

void type_creation_failed(const char* name) {
  if (g_registering) throw PythonError{};
  PyErr_Print();
  panic(codec::cat("failed to create type object for `", name, "`"));
}

}  // namespace zz::py
