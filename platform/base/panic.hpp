// A panic is a broken invariant, never an expected failure (those are values). It unwinds as a C++
// exception to the nearest boundary: the Python entry point, or a task's join on the runtime, which
// carries it on to whoever awaits the task.
#pragma once

#include <stdexcept>
#include <string>

namespace zz {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace zz
