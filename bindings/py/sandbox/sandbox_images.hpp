#pragma once

#include "bindings/py/sandbox/sandbox.hpp"

namespace zz::py {

// Adds the image methods to the Sandbox class: `build_image`, `ensure_image` and
// `managed_base_versions` with their awaitable twins, `build_artifact` and `preflight`.
void define_images(ClassDef<SandboxHandle>& c);

}  // namespace zz::py
