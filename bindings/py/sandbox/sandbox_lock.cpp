#include "bindings/py/sandbox/sandbox_lock.hpp"

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

// Callbacks nest at most as deep as the calls that run them; the innermost one is enough to know
// about, since an outer call's lock is held by the same thread's stack of calls anyway.
thread_local const sandbox::SharedSandbox* t_callback_cell = nullptr;

}  // namespace

CallbackUnderSandboxLock::CallbackUnderSandboxLock(const sandbox::SharedSandbox* cell) : previous_(t_callback_cell) {
  t_callback_cell = cell;
}

CallbackUnderSandboxLock::~CallbackUnderSandboxLock() { t_callback_cell = previous_; }

rt::AsyncMutex::Guard lock_sandbox_blocking(sandbox::SharedSandbox& cell, std::string_view what) {
  if (auto guard = cell.lock.try_lock()) return std::move(*guard);
  if (t_callback_cell == &cell)
    raise_error(Error(ErrorKind::Precondition,
                      codec::cat(what, " was used from a callback of a call that holds this sandbox's lock, and "
                                 "would wait forever for that call, which waits for the callback: use it before or "
                                 "after the call, or from another thread.")));
  return py::block_on(cell.lock.lock());
}

}  // namespace zz::py
