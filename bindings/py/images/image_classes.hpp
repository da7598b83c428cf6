// The values the image methods take and return: the managed base with its Dockerfile reference, a
// built image, and the two hook-timeout families.
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "components/app/images/base_image.hpp"
#include "components/app/images/built_image.hpp"

ZZ_PY_CLASS(zz::images::BaseImage, "BaseImage");
ZZ_PY_CLASS(zz::images::BuiltImage, "Image");
ZZ_PY_CLASS(zz::control::BuildHookTimeout, "BuildHookTimeout");
ZZ_PY_CLASS(zz::control::RunHookTimeout, "RunHookTimeout");

namespace zz::py {

// The hook-timeout group: BuildHookTimeout, RunHookTimeout.
void register_hook_timeouts(Registrar& r);

}  // namespace zz::py
