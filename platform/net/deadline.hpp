// A watchdog for a chain of I/O operations: when the time passes it runs an action (usually
// closing the stream, which ends every pending operation) and remembers that it did, so that the
// resulting I/O error can be reported as a timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace zz::net {

class Deadline {
 public:
  // The executor must be the strand that runs the guarded operations; the action runs on it.
  explicit Deadline(boost::asio::any_io_executor strand);
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) noexcept = default;
  ~Deadline();

  // Replaces any earlier arming.
  void arm(std::chrono::steady_clock::time_point at, std::function<void()> on_expire);
  void disarm();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zz::net
