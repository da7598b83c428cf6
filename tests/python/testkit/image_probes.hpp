#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// Probes of the build inputs: context collection, digests and the artifact, ignore decisions, the
// request checks and names, each reachable from Python before the sandbox class exists.
void register_image_probes(Registrar& r);

}  // namespace zz::py
