/*
 * Takes a sandbox's lock synchronously: try_lock when free, else blocking on the awaitable lock.
 */
#include "bindings/py/sandbox/sandbox_lock.hpp"

#include "bindings/py/runtime.hpp"

namespace zz::py {

rt::AsyncMutex::Guard lock_sandbox_blocking(sandbox::SharedSandbox& cell) {
  if (auto guard = cell.lock.try_lock()) return std::move(*guard);
  return py::block_on(cell.lock.lock());
}

}  // namespace zz::py
