// How a blocking call can be stopped from outside while it runs, by whoever waits for it.
#pragma once

#include <chrono>

#include "platform/base/function_ref.hpp"

namespace zz::rt {

// `requested` is asked every `every` (between the body's steps, whether the caller waits or works).
// Once it answers true, the body is aborted (a terminal cancellation at its next suspension point,
// and the call waits for it to end) or, with `detach`, left to run to its end on the runtime while
// the call returns at once. Either way the call then ends as interrupted, whatever the body answered.
struct Interruption {
  std::chrono::milliseconds every{50};
  FunctionRef<bool()> requested;
  bool detach = false;
};

}  // namespace zz::rt
