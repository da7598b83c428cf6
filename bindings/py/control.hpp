#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// The control group: its classes, then `core_version`.
void register_control(Registrar& r);

}  // namespace zz::py
