#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// The sandbox group: `egress_posture_for`.
void register_sandbox(Registrar& r);

}  // namespace zz::py
