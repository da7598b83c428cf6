// The exec record as the daemon reports it. Its result sits beside `exec_id` and `phase` and is all
// or nothing: a record whose output keys are incomplete or mistyped carries no result at all,
// without being unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/session/exec.hpp"
#include "platform/json/typed.hpp"

namespace zz::session {

struct Outcome {
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  // The daemon stopped waiting for the output pipes while something still held them open.
  bool writers_may_be_alive = false;
  std::optional<std::int32_t> exit_code;  // none after a signal death
  std::optional<std::int32_t> signal;
  bool timed_out = false;
};

struct PollResponse {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  std::optional<Outcome> outcome;
};

// Unlike every other answer, a mistyped result key is not a fault of the whole record.
json::Read<PollResponse> read_poll_response(std::string_view body);

// As read_poll_response, but a result whose keys are present and mistyped is a fault: an ack's
// answer is the last copy of the output, and reading it as "no output" would lose it silently.
json::Read<PollResponse> read_ack_response(std::string_view body);

}  // namespace zz::session
