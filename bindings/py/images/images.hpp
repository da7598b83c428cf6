// The image group's entry points that need no sandbox.
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// `wrap_dockerfile`, registered in the sandbox group's place.
void register_image_functions(Registrar& r);

}  // namespace zz::py
