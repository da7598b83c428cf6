// The provision group: `ProvisionedRidivo` and the four `provision_ridivo` functions.
#pragma once

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/provision/ridivo.hpp"

namespace zz::py {

void register_provision(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::provision::ProvisionedRidivo, "ProvisionedRidivo");
