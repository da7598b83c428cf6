// The calls on a started exec (poll, acknowledge, kill, stdin) and the waits built on them. The
// client keeps no state between calls: an ExecRef rebuilt from the id addresses the same record.
// `run_command` is the one-shot form for callers that only need a command's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/exec.hpp"
#include "components/app/session/poll_response.hpp"

namespace zz::session {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct StdinResponse {
  std::string exec_id;
  std::uint64_t written = 0;
  bool eof = false;
};

struct KillResponse {
  std::string exec_id;
  bool killed = false;
};

// The monotonic now plus `span`; thirty years from now when the sum leaves the clock's range.
MonotonicInstant deadline_after(TimeSpan span);

// Sends `request` and reads its answer as the exec record.
boost::asio::awaitable<Result<PollResponse>> daemon_json_request(DaemonSession session, DaemonRequest request);

boost::asio::awaitable<Result<PollResponse>> poll_exec(ExecRef exec);
// The record with its output, for the last time: the daemon releases it.
boost::asio::awaitable<Result<PollResponse>> ack_exec(ExecRef exec);
// Signals the exec's process group; false when the group was already gone.
boost::asio::awaitable<Result<bool>> kill_exec(ExecRef exec);
// `data` (may be empty) and, with `eof`, the end of input in the same write.
boost::asio::awaitable<Result<StdinResponse>> write_stdin(ExecRef exec, std::string data, bool eof);

// Polls every second until the exec is no longer running; retryable failures are polled through.
// At least one poll even with a zero timeout. Timeout/ExecTimeout leaves the record untouched.
boost::asio::awaitable<Result<PollResponse>> wait_exec(ExecRef exec, TimeSpan timeout);
// Waits, then acknowledges; an exec someone else acknowledged comes back as its acked record.
boost::asio::awaitable<Result<PollResponse>> wait_and_ack(ExecRef exec, TimeSpan timeout);
// Starts the command, waits for it and takes its output.
boost::asio::awaitable<Result<PollResponse>> run_command(DaemonSession session, StartRequest request,
                                                          TimeSpan timeout);
// Keeps trying wait_and_ack through retryable failures until `deadline`.
boost::asio::awaitable<Result<PollResponse>> ack_before_deadline(ExecRef exec, MonotonicInstant deadline);

}  // namespace zz::session

template <>
struct zz::json::RecordShape<zz::session::StdinResponse> {
  using R = zz::session::StdinResponse;
  static constexpr std::string_view name = "StdinResponse";
  static constexpr auto members =
      std::make_tuple(member("exec_id", &R::exec_id), member("written", &R::written), member("eof", &R::eof));
};

template <>
struct zz::json::RecordShape<zz::session::KillResponse> {
  using R = zz::session::KillResponse;
  static constexpr std::string_view name = "KillResponse";
  static constexpr auto members = std::make_tuple(member("exec_id", &R::exec_id), member("killed", &R::killed));
};
