/*
 * Declares the function that adds the runtime-bridge probe functions to a Registrar.
 */
#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

void register_bridge(Registrar& r);

}  // namespace zz::py
