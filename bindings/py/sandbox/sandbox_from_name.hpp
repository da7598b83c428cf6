#pragma once

#include "bindings/py/sandbox/sandbox.hpp"

namespace zz::py {

// Adds `from_name` and `from_name_async` to the Sandbox class.
void define_from_name(ClassDef<SandboxHandle>& c);

}  // namespace zz::py
