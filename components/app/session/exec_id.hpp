// The exec ids this client mints for execs it starts on its own behalf: "x-" and 16 lower-case hex
// digits of the wall-clock nanoseconds mixed with a process-wide counter, so ids of one process
// differ even within one clock tick.
#pragma once

#include <cstdint>
#include <string>

#include "components/core/prelude/ports.hpp"

namespace zz::session {

// "x-" followed by `number` as exactly 16 lower-case hex digits.
std::string format_exec_id(std::uint64_t number);

// Reads `clock`'s wall time and takes the next value of the process's counter.
std::string new_exec_id(Clock& clock);

}  // namespace zz::session
