#pragma once

#include <memory>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/sandbox/sandbox.hpp"
#include "components/app/sandbox/teardown.hpp"

namespace zz::py {

// What a Python `Sandbox` holds: one reference to the shared cell. Sessions taken from it hold
// further references, so the core value lives until the last of them is gone.
struct SandboxHandle {
  std::shared_ptr<sandbox::SharedSandbox> cell;
  rt::MadeInProcess made;
};

// The sandbox group: Detached, Sandbox, TeardownReport, then egress_posture_for.
void register_sandbox(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::SandboxHandle, "Sandbox");
ZZ_PY_CLASS(zz::sandbox::Detached, "Detached");
ZZ_PY_CLASS(zz::sandbox::TeardownReport, "TeardownReport");
