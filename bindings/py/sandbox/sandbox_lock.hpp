// Taking a sandbox's lock from a synchronous Python call (getters, reprs, detach). Python code that
// runs inside a call holding that lock (an output callback) would wait for that call to end while
// the call waits for the callback to return: such a reader is refused instead.
#pragma once

#include <string_view>

#include "components/app/sandbox/sandbox.hpp"
#include "platform/runtime/mutex.hpp"

namespace zz::py {

// Marks, for its lifetime, that Python code on this thread runs inside a call that holds `cell`'s
// lock. Whoever invokes Python callbacks under that lock puts one around the invocation.
class CallbackUnderSandboxLock {
 public:
  explicit CallbackUnderSandboxLock(const sandbox::SharedSandbox* cell);
  ~CallbackUnderSandboxLock();
  CallbackUnderSandboxLock(const CallbackUnderSandboxLock&) = delete;
  CallbackUnderSandboxLock& operator=(const CallbackUnderSandboxLock&) = delete;

 private:
  const sandbox::SharedSandbox* previous_;
};

// The lock, at once when free, else waited for with the interpreter lock released. Raises
// PreconditionError naming `what` when this thread is inside a callback of a call holding it.
rt::AsyncMutex::Guard lock_sandbox_blocking(sandbox::SharedSandbox& cell, std::string_view what);

}  // namespace zz::py
