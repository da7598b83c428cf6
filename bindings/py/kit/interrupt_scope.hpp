// What a blocking call does with its body when a signal handler interrupts it (see signals.hpp):
// abort it, as the awaitable twin's cancellation does for most calls, or leave it running to its
// end, as it does for the lifecycle and image mutations (a launch or a teardown abandoned halfway
// would leak).
#pragma once

namespace zz::py {

// While alive, a blocking call on this thread leaves its body running when interrupted.
class RunsOnWhenInterrupted {
 public:
  RunsOnWhenInterrupted() noexcept;
  ~RunsOnWhenInterrupted();
  RunsOnWhenInterrupted(const RunsOnWhenInterrupted&) = delete;
  RunsOnWhenInterrupted& operator=(const RunsOnWhenInterrupted&) = delete;

 private:
  bool previous_;
};

// True inside a RunsOnWhenInterrupted scope on this thread.
bool runs_on_when_interrupted() noexcept;

}  // namespace zz::py
