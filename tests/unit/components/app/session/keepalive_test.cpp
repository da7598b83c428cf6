/*
 * Tests the keep-awake task that polls daemon health: the checks on its settings, the ways it ends
 * (idle, elapsed, not running, stopped), how failures in a row are tolerated, and stopping or
 * dropping it while a poll is in flight. health_rig scripts the health answers and an optional
 * delay per request. Each test starts the task, then awaits, waits on or stops its shared outcome
 * and inspects the report's end, poll count and last busy flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "components/app/session/keepalive.hpp"
#include "fake_daemon.hpp"

namespace zz::session::keepalive_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Dereferences the conversion unchecked; the tests pass only finite, non-negative values.
TimeSpan secs(double s) { return *TimeSpan::from_secs_f64(s); }

// The defaults are a 1 s interval and a 60 s idle window, the smallest values these checks accept.
KeepAwakeSettings settings(double interval = 1, double idle = 60) {
  KeepAwakeSettings s;
  s.interval = secs(interval);
  s.idle_window = secs(idle);
  return s;
}

TEST(KeepAwake, SettingsAreCheckedInOrder) {
  struct Case {
    KeepAwakeSettings s;
    const char* message;  // nullptr: accepted
  };
  KeepAwakeSettings zero_max = settings();
  zero_max.max_duration = TimeSpan{};
  // A 30 s interval is exactly half of 60 s and passes, 30.001 s does not; 30.25 s is exactly half
  // of 60.5 s and passes.
  const Case cases[] = {
      {settings(1, 59.5), "idle window 59.5s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"},
      {settings(1, 60), nullptr},
      {settings(0.5), "keepalive interval 0.5s is below 1s"},
      {settings(30, 60), nullptr},
      {settings(30.001, 60),
       "keepalive interval 30.001s exceeds half the 60s idle window, so one missed poll could let the VM suspend; "
       "pass a shorter interval or the VM's actual window"},
      {settings(30.25, 60.5), nullptr},
      {zero_max, "keepalive max duration must be positive"},
  };
  for (const Case& c : cases) {
    Status valid = validate_keepalive(c.s);
    if (!c.message) {
      EXPECT_TRUE(valid) << valid.error().message;
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(valid.error().message, c.message);
  }
}

std::string health_body(bool busy) {
  return std::string(R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,"busy":)") +
         (busy ? "true" : "false") + "}";
}

// A daemon answering health probes from a list (the last answer repeats).
Rig health_rig(std::vector<std::pair<std::uint16_t, bool>> answers, std::chrono::milliseconds delay = 0ms) {
  // The counter is shared by the copies of the answer function and atomic because requests may
  // come from the task's thread.
  Rig rig;
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  rig.transport = std::make_shared<FakeTransport>([answers, count](const DaemonRequest&) -> Result<DaemonResponse> {
    // The index is clamped to the last answer, which then repeats; the list must not be empty.
    const std::size_t i = std::min(count->fetch_add(1), answers.size() - 1);
    const auto [status, busy] = answers[i];
    return DaemonResponse{status, {}, status == 200 ? health_body(busy) : "", nullptr};
  });
  rig.transport->delay = delay;
  return rig;
}

TEST(KeepAwake, EndsByItsOwnRules) {
  {  // while_busy: the first idle answer ends it
    auto rig = health_rig({{200, false}});
    KeepAwakeSettings s = settings();
    s.while_busy = true;
    auto shared = start_keep_awake(rig.session(false), s, std::nullopt);
    ASSERT_TRUE(shared);
    // Awaits the end of the task through its shared outcome.
    auto report = run(await_keepalive_outcome((*shared)->shared));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->end, KeepAwakeEnd::Idle);
    EXPECT_EQ(report->polls, 1u);
    EXPECT_EQ(report->last_busy, false);
    EXPECT_FALSE(keep_awake_running(**shared));
    auto again = run(stop_keep_awake(*shared));  // the same outcome, not "stopped"
    ASSERT_TRUE(again);
    EXPECT_EQ(again->end, KeepAwakeEnd::Idle);
  }
  {  // a maximum shorter than the interval: one poll, then "elapsed"
    auto rig = health_rig({{200, true}});
    KeepAwakeSettings s = settings(20);
    // The 20 s interval outlasts the 0.3 s maximum, so the task ends as elapsed after its first
    // poll, with elapsed time between 0.3 s and 5 s.
    s.max_duration = secs(0.3);
    auto shared = start_keep_awake(rig.session(false), s, std::nullopt);
    auto report = run(await_keepalive_outcome((*shared)->shared));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->end, KeepAwakeEnd::Elapsed);
    EXPECT_EQ(report->polls, 1u);
    EXPECT_GE(report->elapsed, secs(0.3));
    EXPECT_LT(report->elapsed, secs(5));
  }
  {  // a probe that says the VM no longer runs: no request
    auto rig = health_rig({{200, true}});
    // The running probe is consulted before the first health request.
    auto shared = start_keep_awake(rig.session(false), settings(), RunningProbe([] { return false; }));
    auto report = run(await_keepalive_outcome((*shared)->shared));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->end, KeepAwakeEnd::NotRunning);
    EXPECT_EQ(report->polls, 0u);
    EXPECT_TRUE(rig.transport->sent().empty());
  }
}

TEST(KeepAwake, RetryableFailuresAreToleratedInARowOthersEndIt) {
  struct Case {
    std::vector<std::pair<std::uint16_t, bool>> answers;
    std::uint32_t tolerated;
    std::optional<ErrorKind> failure;
    std::size_t polls_sent;
  };
  // Two 503s in a row are within a tolerance of 2, and the 200 in between resets the run; a 401 is
  // never tolerated, so it ends the task whatever the tolerance.
  const Case cases[] = {
      {{{503, false}}, 0, ErrorKind::Retryable, 1},
      {{{401, false}}, 3, ErrorKind::Credentials, 1},
      {{{503, false}, {503, false}, {200, true}, {503, false}, {503, false}, {401, false}}, 2, ErrorKind::Credentials, 6},
  };
  for (const Case& c : cases) {
    auto rig = health_rig(c.answers);
    KeepAwakeSettings s = settings();
    s.tolerated_errors = c.tolerated;
    auto shared = start_keep_awake(rig.session(false), s, std::nullopt);
    auto report = run(await_keepalive_outcome((*shared)->shared));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, *c.failure);
    // The failure is the task's own, with no wire kind attached.
    EXPECT_FALSE(report.error().wire_kind);
    EXPECT_EQ(rig.transport->sent().size(), c.polls_sent);
  }
}

TEST(KeepAwake, AStopDuringAPollEndsAtOnceAndAWaitMayTimeOut) {
  // With a 10 s delay per request, the first poll is still in flight when the stop comes.
  auto rig = health_rig({{200, true}}, 10s);
  auto shared = start_keep_awake(rig.session(false), settings(), std::nullopt);
  ASSERT_TRUE(shared);
  // A wait that runs out while the task is running succeeds with no value rather than failing.
  auto waited = run(wait_keep_awake((*shared)->shared, secs(0.1)));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  EXPECT_TRUE(keep_awake_running(**shared));
  const auto before = std::chrono::steady_clock::now();
  // The stop does not wait for the 10 s poll to finish.
  auto report = run(stop_keep_awake(*shared));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->end, KeepAwakeEnd::Stopped);
  // The poll that was cut off is not counted, and no busy answer was ever seen.
  EXPECT_EQ(report->polls, 0u);
  EXPECT_FALSE(report->last_busy);
  auto zero = run(wait_keep_awake((*shared)->shared, TimeSpan{}));  // recorded: answered even with no time
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_EQ((*zero)->end, KeepAwakeEnd::Stopped);
}

TEST(KeepAwake, DroppingTheStopSenderStopsTheTask) {
  auto rig = health_rig({{200, true}});
  auto shared = start_keep_awake(rig.session(false), settings(), std::nullopt);
  ASSERT_TRUE(shared);
  auto outcome = (*shared)->shared;
  // Resets the handle held inside the result while the outcome pointer is kept, so dropping the
  // handle alone must end the task as stopped.
  shared->reset();  // the handle dropped
  auto report = run(await_keepalive_outcome(outcome));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->end, KeepAwakeEnd::Stopped);
}

}  // namespace
}  // namespace zz::session::keepalive_test
