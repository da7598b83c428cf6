// Preflight as Python sees it: the report, its lines, and the two functions that make one.
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/preflight/preflight.hpp"

namespace zz::py {

// The preflight group: PreflightCheck, PreflightReport, then preflight and preflight_async.
void register_preflight(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::preflight::PreflightCheck, "PreflightCheck");
ZZ_PY_CLASS(zz::preflight::PreflightReport, "PreflightReport");
