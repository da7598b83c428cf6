#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// Probes of the image flows on a bare sandbox cell: ensure, build, the recorded image and the
// managed versions, each as the sandbox's methods will call them, blocking and awaited.
void register_image_flow_probes(Registrar& r);

}  // namespace zz::py
