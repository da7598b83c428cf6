// The coroutine object of an awaitable entry point. Calling `get_async(...)` binds the arguments
// and returns one of these; nothing starts until it is awaited. Its first step starts the
// operation (converting the arguments, spawning the work); it then waits on a future of the running
// event loop, which the loop resolves once the work has delivered to the loop's inbox. Closing or
// cancelling it drops the operation, which either aborts or detaches its work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/ref.hpp"

namespace zz::py {

// What a coroutine object awaits.
class PendingOperation {
 public:
  // Dropping the operation before it finished aborts or detaches its work, as it was made to.
  virtual ~PendingOperation() = default;
  // The first step, with the interpreter lock held: convert the arguments and start the work.
  // `wake` is called once, from any thread and without the interpreter lock, once poll() would
  // answer; it takes no lock and calls no Python.
  // A conversion failure throws PythonError and nothing is started.
  virtual void start(std::function<void()> wake) = 0;
  // With the interpreter lock held: the result once the work has finished (a new reference, or a
  // PythonError thrown for an exception), or nothing while it runs. An operation may wait more
  // than once: each poll that answers nothing waits on a fresh loop future for the next `wake`,
  // and a wake-up that finds nothing to do costs one more poll.
  virtual std::optional<Ref> poll() = 0;
};

// A new coroutine object named `name` ("get_async") and `qualname` ("ControlPlane.get_async"),
// holding `keep_alive` (self and the bound arguments) until it ends.
PyObject* make_coroutine(const std::string& name, const std::string& qualname,
                         std::unique_ptr<PendingOperation> operation, std::vector<Ref> keep_alive);

// Registers the module's exit hook (atexit), which closes the gate of exit_gate.hpp.
void install_exit_hook();

}  // namespace zz::py
