// Run to completion: one started exec turned into exactly one result. Output is handed to a
// callback as it arrives; the result comes from the acknowledgment after the exit; when a client
// deadline passes first the process group is killed and the result still collected within a grace
// time, or, failing that, made up and marked as such.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/exec_calls.hpp"
#include "components/app/session/exec_stream.hpp"

namespace zz::session {

struct CompletionSettings {
  TimeSpan client_timeout;  // from the start of the call to the kill
  ExecStreamSettings stream;
  TimeSpan grace;  // how long the result is still collected after the kill
};

// Given each output event; its awaitable answers true to stop delivery (the callback failed). A
// callback that must run on the driving thread does its work when called and answers a ready
// awaitable: only the waiting for an answer is raced against the deadline.
using OutputCallback = std::function<boost::asio::awaitable<bool>(OutputEvent)>;

enum class KillOutcomeKind : std::uint8_t { Killed, AlreadyExited, Failed };

struct KillOutcome {
  KillOutcomeKind kind = KillOutcomeKind::Killed;
  std::string failure;  // Failed: the kill's failure message
};

struct DeadlineReport {
  TimeSpan client_timeout;
  KillOutcome kill_outcome;
  // The last collection attempt's failure; the record is then made up (phase running, no outcome).
  std::optional<std::string> final_ack_failure;
};

struct CompletionOutcome {
  PollResponse record;
  std::optional<DeadlineReport> deadline;  // none: acknowledged before the client deadline
};

// Fails only when waiting before the deadline meets a failure that is not an exec timeout (a 401,
// say); then nothing is killed. Cancelling it leaves the exec running.
boost::asio::awaitable<Result<CompletionOutcome>> run_to_completion(ExecRef exec, CompletionSettings settings,
                                                                     OutputCallback on_output = nullptr);

// The client-deadline path: kill, then collect within the grace time, or make the record up.
boost::asio::awaitable<CompletionOutcome> collect_exec_result(ExecRef exec, CompletionSettings settings);

}  // namespace zz::session
