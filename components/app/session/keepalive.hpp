// Keeping a VM awake from the caller's process: a detached task polls the daemon's health at an
// interval until it is stopped or ends by its own rules (no exec running when asked to run only
// while busy, a maximum duration, or a sandbox that no longer runs). It records how it ended once;
// any number of waiters read that outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::session {

inline constexpr std::uint32_t DEFAULT_TOLERATED_ERRORS = 3;
inline constexpr TimeSpan kPlatformMinIdleWindow = TimeSpan::from_secs(60);

struct KeepAwakeSettings {
  TimeSpan interval;     // between polls after an answered one
  TimeSpan idle_window;  // the VM's; bounds the interval
  std::optional<TimeSpan> max_duration;
  std::uint32_t tolerated_errors = DEFAULT_TOLERATED_ERRORS;  // retryable poll failures in a row
  bool while_busy = false;                                    // end at the first answer without a busy exec
};

// Why a task ended, in this order: "stopped", "idle", "elapsed", "not-running".
enum class KeepAwakeEnd : std::uint8_t { Stopped, Idle, Elapsed, NotRunning };
std::string_view keep_awake_end_name(KeepAwakeEnd end);

struct KeepAwakeReport {
  KeepAwakeEnd end = KeepAwakeEnd::Stopped;
  std::uint64_t polls = 0;  // answered ones
  std::optional<bool> last_busy;
  TimeSpan elapsed;
};

// A failed outcome keeps the kind and the message only.
struct KeepAwakeFailure {
  ErrorKind kind = ErrorKind::Unexpected;
  std::string message;
};

using KeepAwakeOutcome = std::variant<KeepAwakeReport, KeepAwakeFailure>;

// Answers whether the VM behind the session still runs; never waits.
using RunningProbe = std::function<bool()>;

struct Unit {};

// What a handle shares with its task. The outcome is written once, before `done` turns true.
struct KeepAwakeShared {
  std::mutex slot_mutex;
  std::optional<KeepAwakeOutcome> outcome;
  rt::Watch<bool> done{false};
};

// What the handle alone holds: the shared state and the stop sender. Taking the sender out and
// dropping it is the stop request, and so is dropping the last reference to this.
struct KeepAwakeControl {
  std::shared_ptr<KeepAwakeShared> shared;
  std::mutex stop_mutex;
  std::optional<rt::OneShot<Unit>::Sender> stop;
};

// The settings' checks, in order; each failure is InvalidArg.
Status validate_keepalive(const KeepAwakeSettings& settings);

// Checks the settings, spawns the task on the shared runtime (detached) and answers the handle's
// state.
Result<std::shared_ptr<KeepAwakeControl>> start_keep_awake(DaemonSession session, KeepAwakeSettings settings,
                                                          std::optional<RunningProbe> probe);

// Takes the stop sender out and drops it; a second call finds nothing.
void begin_keep_awake_stop(KeepAwakeControl& control);
bool keep_awake_running(const KeepAwakeControl& control);

// Waits for the outcome (read, never taken: every caller gets the same).
boost::asio::awaitable<Result<KeepAwakeReport>> await_keepalive_outcome(std::shared_ptr<KeepAwakeShared> shared);
boost::asio::awaitable<Result<KeepAwakeReport>> stop_keep_awake(std::shared_ptr<KeepAwakeControl> control);
// The outcome, or none when `timeout` passed first (nothing is stopped then).
boost::asio::awaitable<Result<std::optional<KeepAwakeReport>>> wait_keep_awake(std::shared_ptr<KeepAwakeShared> shared,
                                                                              std::optional<TimeSpan> timeout);

}  // namespace zz::session
