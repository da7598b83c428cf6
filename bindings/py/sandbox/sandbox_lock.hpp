// Taking a sandbox's lock from a synchronous Python call (getters, reprs, detach). The module runs
// no Python code while it holds that lock (a run's output callback runs after its start let go of
// it), so a wait here always ends with the call that holds it.
#pragma once

#include "components/app/sandbox/sandbox.hpp"
#include "platform/runtime/mutex.hpp"

namespace zz::py {

// The lock, at once when free, else waited for with the interpreter lock released.
rt::AsyncMutex::Guard lock_sandbox_blocking(sandbox::SharedSandbox& cell);

}  // namespace zz::py
