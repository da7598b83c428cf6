/*
 * Keeps the daemon from idling by polling its health from a detached task. It runs until a stop
 * request, an idle answer, max_duration, a false running probe, or an error it does not tolerate.
 * start_keep_awake validates the settings, makes a one-shot stop channel and the shared outcome
 * slot, and spawns keepalive_task. The task merges the stop signal and each poll's completion as
 * bits of one watched int, so a single wait sees whichever comes first. When the loop ends, record
 * stores the outcome under the slot mutex and then sets `done`, which the await, stop and wait
 * functions watch.
 */
#include "components/app/session/keepalive.hpp"

#include <chrono>
#include <utility>

#include "components/app/session/health.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/task.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;
// After a tolerated retryable failure, the next poll comes after this spacing instead of the
// configured interval.
constexpr TimeSpan kRetrySpacing = TimeSpan::from_secs(1);

// What the task waits on: the stop request and the end of the poll in flight, as bits of one watched
// value, so that one wait sees whichever comes first.
constexpr int kStopBit = 1;
constexpr int kPollBit = 2;
using Wake = rt::Watch<int>;

std::string secs_text(TimeSpan span) { return codec::plain_float(span.as_secs_f64()); }

// Halves with the odd second carried into nanoseconds. For example, 61 s 0 ns gives 30 s plus
// 500'000'000 ns, which is 30.5 s.
TimeSpan half_of(TimeSpan span) {
  return TimeSpan{span.secs / 2, static_cast<std::uint32_t>((span.secs % 2) * 500'000'000 + span.nanos / 2)};
}

TimeSpan since(SteadyClock::time_point start) { return TimeSpan::from_chrono(SteadyClock::now() - start); }

// Nothing clears kStopBit once set, so every later wait on it returns at once.
asio::awaitable<void> watch_stop(rt::OneShot<Unit>::Receiver stop, Wake wake) {
  auto receiving = stop.receive();
  co_await std::move(receiving);  // a value and a vanished sender alike
  wake.modify([](int& v) { v |= kStopBit; });
}

// Waits until one of `bits` is set; answers the value then.
asio::awaitable<int> wait_bits(Wake wake, int bits) {
  // The version from the snapshot is handed to changed(), so a change landing between the read and
  // the wait is not missed.
  for (;;) {
    auto [value, version] = wake.snapshot();
    if (value & bits) co_return value;
    auto changing = wake.changed(version);
    co_await std::move(changing);
  }
}

void record(const std::shared_ptr<KeepAwakeShared>& shared, KeepAwakeOutcome outcome) {
  {
    std::lock_guard lock(shared->slot_mutex);
    shared->outcome = std::move(outcome);
  }
  shared->done.send(true);
}

// One pass's poll: the health answer, or nothing when the stop came first (the poll is abandoned).
asio::awaitable<std::optional<Result<Health>>> poll_or_stop(DaemonSession session, Wake wake) {
  // The poll runs as its own task so a stop can abandon it mid-request; its completion sets
  // kPollBit rather than being awaited directly.
  rt::JoinHandle<Result<Health>> poll = rt::spawn(get_health(std::move(session)));
  poll.on_complete([wake]() mutable { wake.modify([](int& v) { v |= kPollBit; }); });
  auto waiting = wait_bits(wake, kStopBit | kPollBit);
  const int seen = co_await std::move(waiting);
  // When both bits are set, the stop wins and the finished poll's answer is dropped.
  if (seen & kStopBit) {
    poll.abort();
    poll.detach();
    co_return std::nullopt;
  }
  // kPollBit is cleared so the next pass's wait is not woken by this poll's bit.
  wake.modify([](int& v) { v &= ~kPollBit; });
  auto outcome = poll.try_take();
  co_return std::move(*outcome).into_value();
}

// True when the stop came before `delay` passed.
asio::awaitable<bool> stopped_within(TimeSpan delay, Wake wake) {
  if (wake.get() & kStopBit) co_return true;
  auto racing = rt::with_deadline(delay, wait_bits(wake, kStopBit));
  std::optional<int> stopped = co_await std::move(racing);
  co_return stopped.has_value();
}

asio::awaitable<KeepAwakeOutcome> keepalive_loop(DaemonSession session, KeepAwakeSettings settings,
                                                 std::optional<RunningProbe> probe, Wake wake) {
  if (auto valid = validate_keepalive(settings); !valid) {
    co_return KeepAwakeFailure{valid.error().kind, valid.error().message};
  }
  const auto start = SteadyClock::now();
  KeepAwakeReport report;
  // This counts consecutive retryable failures and resets on any good answer. With
  // tolerated_errors 2, two failures each wait 1 s, and the third ends the loop as a failure.
  std::uint32_t failures = 0;
  auto ended = [&](KeepAwakeEnd end) {
    report.end = end;
    report.elapsed = since(start);
    return KeepAwakeOutcome(report);
  };
  for (;;) {
    // The probe is asked before every poll, so a process that stopped running ends the loop
    // without another request.
    if (probe && !(*probe)()) co_return ended(KeepAwakeEnd::NotRunning);
    auto polling = poll_or_stop(session, wake);
    std::optional<Result<Health>> answer = co_await std::move(polling);
    if (!answer) co_return ended(KeepAwakeEnd::Stopped);
    TimeSpan delay = settings.interval;
    if (*answer) {
      ++report.polls;
      failures = 0;
      report.last_busy = (*answer)->busy;
      // last_busy is recorded before the while_busy check, so an Idle report shows the answer that
      // ended it.
      if (settings.while_busy && !(*answer)->busy) co_return ended(KeepAwakeEnd::Idle);
    } else if (answer->error().kind == ErrorKind::Retryable && failures < settings.tolerated_errors) {
      ++failures;
      delay = kRetrySpacing;
    } else {
      co_return KeepAwakeFailure{answer->error().kind, answer->error().message};
    }
    // The sleep is clipped to the time left. For example, interval 30 s, max 100 s and elapsed 90
    // s give a 10 s delay.
    if (settings.max_duration) {
      const TimeSpan elapsed = since(start);
      if (elapsed >= *settings.max_duration) co_return ended(KeepAwakeEnd::Elapsed);
      delay = std::min(delay, saturating_sub(*settings.max_duration, elapsed));
    }
    auto sleeping = stopped_within(delay, wake);
    if (co_await std::move(sleeping)) co_return ended(KeepAwakeEnd::Stopped);
    // This is checked again after the sleep so the loop ends as Elapsed instead of polling past
    // the limit.
    if (settings.max_duration && since(start) >= *settings.max_duration) co_return ended(KeepAwakeEnd::Elapsed);
  }
}

asio::awaitable<void> keepalive_task(DaemonSession session, KeepAwakeSettings settings,
                                     std::shared_ptr<KeepAwakeShared> shared, std::optional<RunningProbe> probe,
                                     rt::OneShot<Unit>::Receiver stop) {
  // Starts at 0 and is shared by value between the stop watcher and the loop.
  Wake wake(0);
  rt::JoinHandle<void> watcher = rt::spawn(watch_stop(std::move(stop), wake));
  auto looping = keepalive_loop(std::move(session), std::move(settings), std::move(probe), wake);
  KeepAwakeOutcome outcome = co_await std::move(looping);
  // The loop can end without a stop, leaving the watcher still waiting, so it is aborted and
  // detached here.
  watcher.abort();
  watcher.detach();
  record(shared, std::move(outcome));
}

// The precondition is that `done` was seen true, so record has already filled `outcome`.
Result<KeepAwakeReport> outcome_of(KeepAwakeShared& shared) {
  std::lock_guard lock(shared.slot_mutex);
  if (auto* report = std::get_if<KeepAwakeReport>(&*shared.outcome)) return *report;
  const auto& failure = std::get<KeepAwakeFailure>(*shared.outcome);
  return fail(Error(failure.kind, failure.message));
}

}  // namespace

std::string_view keep_awake_end_name(KeepAwakeEnd end) {
  switch (end) {
    case KeepAwakeEnd::Stopped: return "stopped";
    case KeepAwakeEnd::Idle: return "idle";
    case KeepAwakeEnd::Elapsed: return "elapsed";
    case KeepAwakeEnd::NotRunning: return "not-running";
  }
  // Reached only for a value outside the listed enumerators.
  return "stopped";
}

Status validate_keepalive(const KeepAwakeSettings& s) {
  // Only whole seconds are compared, so the nanosecond parts of both spans play no part here.
  if (s.idle_window.secs < kPlatformMinIdleWindow.secs) {
    return fail(ErrorKind::InvalidArg,
                codec::cat("idle window ", secs_text(s.idle_window), "s is below the platform minimum of ",
                           secs_text(kPlatformMinIdleWindow), "s (IdlePolicy.maxIdleDurationSeconds)"));
  }
  // Any interval under one whole second, such as 0.5 s, is refused.
  if (s.interval.secs == 0) {
    return fail(ErrorKind::InvalidArg, codec::cat("keepalive interval ", secs_text(s.interval), "s is below 1s"));
  }
  // For example, a 60 s window halves to 30 s, so a 30 s interval passes and a 31 s interval
  // fails.
  if (s.interval > half_of(s.idle_window)) {
    return fail(ErrorKind::InvalidArg,
                codec::cat("keepalive interval ", secs_text(s.interval), "s exceeds half the ",
                           secs_text(s.idle_window),
                           "s idle window, so one missed poll could let the VM suspend; pass a shorter interval or "
                           "the VM's actual window"));
  }
  if (s.max_duration && s.max_duration->is_zero()) {
    return fail(ErrorKind::InvalidArg, "keepalive max duration must be positive");
  }
  return {};
}

Result<std::shared_ptr<KeepAwakeControl>> start_keep_awake(DaemonSession session, KeepAwakeSettings settings,
                                                           std::optional<RunningProbe> probe) {
  if (auto valid = validate_keepalive(settings); !valid) return fail(std::move(valid).error());
  auto [sender, receiver] = rt::OneShot<Unit>::make();
  auto control = std::make_shared<KeepAwakeControl>();
  control->shared = std::make_shared<KeepAwakeShared>();
  control->stop.emplace(std::move(sender));
  rt::JoinHandle<void> task = rt::spawn(
      keepalive_task(std::move(session), std::move(settings), control->shared, std::move(probe), std::move(receiver)));
  // Once detached, the task's result reaches callers only through control->shared.
  task.detach();  // it ends only by its own rules
  return control;
}

// `taken` is declared before the lock, so the sender it receives is destroyed after the lock is
// released. Dropping the sender wakes the receiver; a second call finds `stop` empty and does
// nothing.
void begin_keep_awake_stop(KeepAwakeControl& control) {
  std::optional<rt::OneShot<Unit>::Sender> taken;
  std::lock_guard lock(control.stop_mutex);
  taken.swap(control.stop);
}

// Reports running until record has set `done`, whichever way the loop ended.
bool keep_awake_running(const KeepAwakeControl& control) { return !control.shared->done.get(); }

asio::awaitable<Result<KeepAwakeReport>> await_keepalive_outcome(std::shared_ptr<KeepAwakeShared> shared) {
  for (;;) {
    auto [done, version] = shared->done.snapshot();
    if (done) co_return outcome_of(*shared);
    auto changing = shared->done.changed(version);
    co_await std::move(changing);
  }
}

// A plain function, so the stop begins at the call, even if the returned awaitable is never
// awaited.
asio::awaitable<Result<KeepAwakeReport>> stop_keep_awake(std::shared_ptr<KeepAwakeControl> control) {
  begin_keep_awake_stop(*control);
  return await_keepalive_outcome(control->shared);
}

asio::awaitable<Result<std::optional<KeepAwakeReport>>> wait_keep_awake(std::shared_ptr<KeepAwakeShared> shared,
                                                                       std::optional<TimeSpan> timeout) {
  // With no timeout, or with the task already finished, this waits without a deadline and always
  // yields a report or failure.
  if (!timeout || shared->done.get()) {
    auto waiting = await_keepalive_outcome(std::move(shared));
    ZZ_CO_ASSIGN(KeepAwakeReport report, co_await std::move(waiting));
    co_return std::optional<KeepAwakeReport>(std::move(report));
  }
  auto racing = rt::with_deadline(*timeout, await_keepalive_outcome(shared));
  std::optional<Result<KeepAwakeReport>> got = co_await std::move(racing);
  // An empty optional means the deadline passed while the task was still running; the task itself
  // is left untouched.
  if (!got) co_return std::optional<KeepAwakeReport>();
  if (!*got) co_return fail(std::move(*got).error());
  co_return std::optional<KeepAwakeReport>(std::move(**got));
}

}  // namespace zz::session
