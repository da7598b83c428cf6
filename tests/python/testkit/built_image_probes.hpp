#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// `built_image`: the Python `Image` of an image record put together from its fields, as a build
// would leave it, so the class is tested before the build methods exist.
void register_built_image_probes(Registrar& r);

}  // namespace zz::py
