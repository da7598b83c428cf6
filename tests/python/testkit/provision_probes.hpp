#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// The release download alone: `release_download(url, cap)` answers the body as bytes, or raises
// PreconditionError with the download's message (the benchmark compares it with urllib).
void register_provision_probes(Registrar& r);

}  // namespace zz::py
