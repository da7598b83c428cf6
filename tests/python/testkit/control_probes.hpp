#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// Probes of the signed AWS transport: one attempt, the retrying call, the credentials probe, and
// the S3 and STS calls, each for a region given by name.
void register_control_probes(Registrar& r);

}  // namespace zz::py
