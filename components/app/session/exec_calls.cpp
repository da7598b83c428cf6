/*
 * Wraps the daemon calls on an existing exec and the waits built from them. poll, ack, kill and
 * stdin each build their path with exec_path, send on the exec's session and decode the JSON
 * answer. wait_exec repeats poll_exec, pausing up to a second between polls, until the phase
 * leaves Running or a deadline from deadline_after passes. wait_and_ack follows the wait with
 * ack_exec, run_command puts start_exec in front of that, and ack_before_deadline repeats
 * wait_and_ack with the time left. Each function takes its ExecRef by value, so calls share
 * nothing but the session.
 */
#include "components/app/session/exec_calls.hpp"

#include <algorithm>

#include "components/app/session/daemon_answer.hpp"
#include "components/app/session/request_road.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/sleep.hpp"

namespace zz::session {
namespace asio = boost::asio;
namespace {

using SteadyClock = std::chrono::steady_clock;

// Upper bound on the pause between polls.
constexpr auto kPollInterval = std::chrono::seconds(1);
// Used by deadline_after in place of a deadline that the clock cannot represent.
constexpr auto kThirtyYears = std::chrono::seconds(946'080'000);

// Posts with no body and no content type; ack and kill need nothing more.
asio::awaitable<Result<DaemonResponse>> post_empty(const ExecRef& exec, const std::string& path) {
  auto sending = send_daemon_request(exec.session, daemon_request_new("POST", path));
  co_return co_await std::move(sending);
}

// A second, or what is left of the wait when less.
asio::awaitable<void> pause_before(MonotonicInstant deadline) {
  // After the deadline, left is negative, so pause is not positive and no sleep happens. With 300
  // ms left the pause is 300 ms, and with 5 s left it is 1 s.
  const auto left = deadline - SteadyClock::now();
  const auto pause = std::min<SteadyClock::duration>(left, kPollInterval);
  if (pause.count() <= 0) co_return;
  auto sleeping = rt::sleep(TimeSpan::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(pause)));
  co_await std::move(sleeping);
}

}  // namespace

MonotonicInstant deadline_after(TimeSpan span) {
  const auto now = SteadyClock::now();
  // room is the distance from now to the clock's maximum. A span at or beyond it would overflow
  // the time_point addition, so the deadline is capped instead.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now);
  const auto wait = span.to_chrono();
  if (wait >= room) return now + kThirtyYears;
  return now + std::chrono::duration_cast<SteadyClock::duration>(wait);
}

asio::awaitable<Result<PollResponse>> daemon_json_request(DaemonSession session, DaemonRequest request) {
  // Copied before the request is moved, so an unreadable answer can still name its method and
  // path.
  const std::string method = request.method;
  const std::string path = request.path;
  auto sending = send_daemon_request(std::move(session), std::move(request));
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  auto read = read_poll_response(answer.body);
  // Transport failures pass through ZZ_CO_ASSIGN unchanged; only a body that does not parse
  // becomes an unreadable-answer error.
  if (!read) co_return fail(unreadable_answer(method, path, std::move(read).error()));
  co_return std::move(*read);
}

asio::awaitable<Result<PollResponse>> poll_exec(ExecRef exec) {
  auto polling = daemon_json_request(exec.session, daemon_request_new("GET", exec_path(exec.exec_id)));
  co_return co_await std::move(polling);
}

asio::awaitable<Result<PollResponse>> ack_exec(ExecRef exec) {
  const std::string path = exec_path(exec.exec_id, "/ack");
  auto sending = post_empty(exec, path);
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  // The ack answer has its own reader, separate from the poll reader.
  auto read = read_ack_response(answer.body);
  if (!read) co_return fail(unreadable_answer("POST", path, std::move(read).error()));
  co_return std::move(*read);
}

asio::awaitable<Result<bool>> kill_exec(ExecRef exec) {
  const std::string path = exec_path(exec.exec_id, "/kill");
  auto sending = post_empty(exec, path);
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  ZZ_CO_ASSIGN(KillResponse kill, read_daemon_answer<KillResponse>(answer.body, "POST", path));
  // A false killed is a successful result, not an error.
  co_return kill.killed;
}

asio::awaitable<Result<StdinResponse>> write_stdin(ExecRef exec, std::string data, bool eof) {
  json::Writer body;
  body.begin_object().key("data_b64");
  // Empty data is sent as null rather than an empty base64 string, so an eof-only write carries no
  // data.
  if (data.empty()) {
    body.null();
  } else {
    body.string(codec::base64_encode(data));
  }
  body.key("signal");
  if (eof) {
    body.string("eof");
  } else {
    body.null();
  }
  body.end_object();
  const std::string path = exec_path(exec.exec_id, "/stdin");
  DaemonRequest request = daemon_request_new("POST", path);
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body).text();
  auto sending = send_daemon_request(exec.session, std::move(request));
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  co_return read_daemon_answer<StdinResponse>(answer.body, "POST", path);
}

asio::awaitable<Result<PollResponse>> wait_exec(ExecRef exec, TimeSpan timeout) {
  const MonotonicInstant deadline = deadline_after(timeout);
  // Stays "unknown" in the timeout message when no poll succeeded, for example when every poll
  // failed retryably.
  std::string_view last_phase = "unknown";
  for (;;) {
    auto polling = poll_exec(exec);
    Result<PollResponse> poll = co_await std::move(polling);
    if (poll) {
      // Exited and Acked both end the wait; wait_and_ack decides what to do with an Acked record.
      if (poll->phase != ExecPhase::Running) co_return std::move(*poll);
      last_phase = exec_phase_name(ExecPhase::Running);
    } else if (poll.error().kind != ErrorKind::Retryable) {
      co_return fail(std::move(poll).error());
    }
    if (SteadyClock::now() >= deadline) {
      co_return fail(Error(ErrorKind::Timeout, WireKind::ExecTimeout,
                           codec::cat("exec ", exec.exec_id, " was still ", last_phase, " after ", timeout.secs,
                                      "s; the record and its output are untouched and can be re-polled")));
    }
    auto pausing = pause_before(deadline);
    co_await std::move(pausing);
  }
}

asio::awaitable<Result<PollResponse>> wait_and_ack(ExecRef exec, TimeSpan timeout) {
  auto waiting = wait_exec(exec, timeout);
  ZZ_CO_ASSIGN(PollResponse waited, co_await std::move(waiting));
  // A record that is already acked is returned as it stands, with no second ack sent.
  if (waited.phase == ExecPhase::Acked) co_return std::move(waited);
  auto acking = ack_exec(std::move(exec));
  co_return co_await std::move(acking);
}

asio::awaitable<Result<PollResponse>> run_command(DaemonSession session, StartRequest request, TimeSpan timeout) {
  auto starting = start_exec(std::move(session), std::move(request));
  // A failed start returns here, before any wait begins.
  ZZ_CO_ASSIGN(ExecRef exec, co_await std::move(starting));
  auto waiting = wait_and_ack(std::move(exec), timeout);
  co_return co_await std::move(waiting);
}

asio::awaitable<Result<PollResponse>> ack_before_deadline(ExecRef exec, MonotonicInstant deadline) {
  for (;;) {
    // Clamped at zero once the deadline has passed, so the attempt still gets a zero timeout and
    // makes at least its one poll.
    const auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(), SteadyClock::duration::zero());
    auto attempting = wait_and_ack(exec, TimeSpan::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
    Result<PollResponse> attempt = co_await std::move(attempting);
    // Returns on success, on any non-retryable error and on an ExecTimeout. Retryable poll
    // failures are already absorbed inside wait_exec, so a loop here mostly follows a retryable
    // ack failure, and the re-wait then sees the finished exec on its first poll.
    if (attempt || attempt.error().kind != ErrorKind::Retryable ||
        attempt.error().wire_kind == WireKind::ExecTimeout) {
      co_return attempt;
    }
    if (SteadyClock::now() >= deadline) {
      // The timeout keeps the last attempt's message, so the caller still sees why the ack kept
      // failing.
      co_return fail(Error(ErrorKind::Timeout, WireKind::ExecTimeout,
                           codec::cat("exec ", exec.exec_id, " was not acknowledged before the deadline; the last "
                                      "attempt failed: ", attempt.error().message)));
    }
    auto pausing = pause_before(deadline);
    co_await std::move(pausing);
  }
}

}  // namespace zz::session
