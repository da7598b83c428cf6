#pragma once

#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

// Probes of a Python Sandbox's cell: an image record put on it (the teardown's deletion paths,
// before image builds reach Python), and a callback run on the calling thread while its lock is
// held.
void register_sandbox_probes(Registrar& r);

}  // namespace zz::py
