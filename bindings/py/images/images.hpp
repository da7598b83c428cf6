// The image group's entry points that need no sandbox, and the image flows' records.
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/control/model/image_wire.hpp"
#include "components/app/images/ops/ensure_image.hpp"

namespace zz::py {

// `wrap_dockerfile`, registered in the sandbox group's place.
void register_image_functions(Registrar& r);

// `EnsuredImage` and `ManagedBaseVersion`, in the sandbox group's place.

}  // namespace zz::py

ZZ_PY_CLASS(zz::images::EnsuredImage, "EnsuredImage");
ZZ_PY_CLASS(zz::control::ManagedZizorirImageVersionWire, "ManagedBaseVersion");
