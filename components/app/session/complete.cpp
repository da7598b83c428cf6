#include "components/app/session/complete.hpp"

#include <memory>
#include <utility>

#include "platform/runtime/deadline.hpp"

namespace zz::session {
namespace asio = boost::asio;
namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Streamed : std::uint8_t { Stopped, Exited, Ended, DeadlinePassed };

TimeSpan left_until(MonotonicInstant deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return TimeSpan{};
  return TimeSpan::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

// What a deadline race runs: the stream is shared, so a read the deadline abandoned may finish in
// the background without outliving what it reads.
asio::awaitable<std::optional<Result<ExecEvent>>> next_of(std::shared_ptr<ExecEventStream> stream) {
  auto reading = stream->next();
  co_return co_await std::move(reading);
}

asio::awaitable<Streamed> stream_output(ExecRef exec, const CompletionSettings& settings,
                                        const OutputCallback& on_output, MonotonicInstant deadline) {
  auto stream = std::make_shared<ExecEventStream>(stream_exec_events(std::move(exec), settings.stream));
  for (;;) {
    auto racing = rt::with_deadline(left_until(deadline), next_of(stream));
    std::optional<std::optional<Result<ExecEvent>>> item = co_await std::move(racing);
    if (!item) co_return Streamed::DeadlinePassed;
    // A failure of the stream is dropped: the wait that follows finds the result anyway.
    if (!*item || !**item) co_return Streamed::Ended;
    ExecEvent& event = ***item;
    if (std::holds_alternative<ExitEvent>(event)) co_return Streamed::Exited;
    auto* output = std::get_if<OutputEvent>(&event);
    if (!output) continue;
    // Called here, on the driving thread; only the wait for its answer is raced.
    auto answer = on_output(std::move(*output));
    auto answering = rt::with_deadline(left_until(deadline), std::move(answer));
    std::optional<bool> stop = co_await std::move(answering);
    if (!stop) co_return Streamed::DeadlinePassed;
    if (*stop) co_return Streamed::Stopped;
  }
}

}  // namespace

asio::awaitable<CompletionOutcome> collect_exec_result(ExecRef exec, CompletionSettings settings) {
  auto killing = kill_exec(exec);
  Result<bool> killed = co_await std::move(killing);
  KillOutcome kill;
  if (!killed) {
    kill = KillOutcome{KillOutcomeKind::Failed, std::move(killed).error().message};
  } else {
    kill.kind = *killed ? KillOutcomeKind::Killed : KillOutcomeKind::AlreadyExited;
  }
  auto collecting = ack_before_deadline(exec, deadline_after(settings.grace));
  Result<PollResponse> collected = co_await std::move(collecting);
  DeadlineReport report{settings.client_timeout, std::move(kill), std::nullopt};
  if (collected) co_return CompletionOutcome{std::move(*collected), std::move(report)};
  report.final_ack_failure = std::move(collected).error().message;
  co_return CompletionOutcome{PollResponse{exec.exec_id, ExecPhase::Running, std::nullopt}, std::move(report)};
}

asio::awaitable<Result<CompletionOutcome>> run_to_completion(ExecRef exec, CompletionSettings settings,
                                                             OutputCallback on_output) {
  const MonotonicInstant deadline = deadline_after(settings.client_timeout);
  bool deadline_passed = false;
  if (on_output) {
    auto streaming = stream_output(exec, settings, on_output, deadline);
    const Streamed streamed = co_await std::move(streaming);
    deadline_passed = streamed == Streamed::DeadlinePassed;
    if (streamed == Streamed::Exited) {
      auto acking = ack_exec(exec);
      Result<PollResponse> acked = co_await std::move(acking);
      if (acked && acked->phase != ExecPhase::Running && acked->outcome) {
        co_return CompletionOutcome{std::move(*acked), std::nullopt};
      }
      // A non-retryable failure of the ack after the exit is final: the wait below would find
      // only the acknowledged record, the output gone with the ack that failed to arrive.
      if (!acked && acked.error().kind != ErrorKind::Retryable) co_return fail(std::move(acked).error());
    }
  }
  if (!deadline_passed) {
    auto waiting = ack_before_deadline(exec, deadline);
    Result<PollResponse> waited = co_await std::move(waiting);
    if (waited) co_return CompletionOutcome{std::move(*waited), std::nullopt};
    if (waited.error().wire_kind != WireKind::ExecTimeout) co_return fail(std::move(waited).error());
  }
  auto collecting = collect_exec_result(std::move(exec), settings);
  co_return co_await std::move(collecting);
}

}  // namespace zz::session
