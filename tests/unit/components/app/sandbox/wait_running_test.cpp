/*
 * Tests the wait that carries a fresh launch of vm-1 to RUNNING, running control::wait_for_state
 * over a Rig whose transport answers queued requests in order and whose clock records each sleep.
 * Each GET consumes the next queued record, so the queued answers fix how many reads happen. The
 * tests check the sleeps, the paths sent, and the error kind and message where the wait stops. The
 * last test covers the guards that refuse before any request.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/wait_running.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/sandbox/vm_record.hpp"

namespace zz::sandbox {
namespace {

using control::testing::Rig;
using control::testing::run;

using testing::vm;

// The 300-second default keeps the timeout from ending a wait unless a test passes its own.
Result<control::ZizorirRecord> wait(Rig& rig, bool resume, TimeSpan timeout = TimeSpan::from_secs(300)) {
  return run(control::wait_for_state(rig.shared(), "vm-1", running_wait(resume, timeout)));
}

// Five PENDING answers then RUNNING give six reads and five sleeps: 1+1+1+5+5 puts the reads at 0,
// 1, 2, 3, 8 and 13 seconds, so the interval rises from 1 s to 5 s after the third sleep.
TEST(WaitUntilRunning, ReadsAt0_1_2_3_8_13Seconds) {
  Rig rig;
  for (int i = 0; i < 5; ++i) rig.transport->answer(200, vm("PENDING"));
  rig.transport->answer(200, vm("RUNNING"));
  ASSERT_TRUE(wait(rig, false));
  const auto s1 = TimeSpan::from_secs(1), s5 = TimeSpan::from_secs(5);
  EXPECT_EQ(rig.clock->sleeps, (std::vector<TimeSpan>{s1, s1, s1, s5, s5}));
}

TEST(WaitUntilRunning, RunningAtOnceIsOneReadAndNoSleep) {
  Rig rig;
  rig.transport->answer(200, vm("RUNNING"));
  ASSERT_TRUE(wait(rig, false));
  EXPECT_TRUE(rig.clock->sleeps.empty());
  EXPECT_EQ(rig.transport->sent().size(), 1u);
}

// With a zero timeout the first non-RUNNING answer already exceeds it, so the wait fails without
// sleeping; rfind at position 0 only checks that the message starts with the quoted text.
TEST(WaitUntilRunning, TimeoutZeroEndsAtTheFirstAnswerThatIsNotRunning) {
  Rig rig;
  rig.transport->answer(200, vm("PENDING"));
  auto late = wait(rig, false, TimeSpan{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(late.error().message.rfind("zizorir vm-1 never reached [\"RUNNING\"] (last state PENDING) within 0s.", 0), 0u);
}

// Without resume, any of these states on the first read ends the wait as LaunchDied, and because
// vm() adds no stateReason member the message says there is none.
TEST(WaitUntilRunning, AFreshLaunchFoundSuspendedDied) {
  for (const char* state : {"SUSPENDED", "SUSPENDING", "TERMINATING", "TERMINATED"}) {
    Rig rig;
    rig.transport->answer(200, vm(state));
    auto died = wait(rig, false);
    ASSERT_FALSE(died) << state;
    EXPECT_EQ(died.error().kind, ErrorKind::LaunchDied);
    EXPECT_NE(died.error().message.find("no stateReason"), std::string::npos) << died.error().message;
  }
}

// Trace: SUSPENDED sends one resume POST, and the next GET follows at once. That GET is still
// SUSPENDED but sends no second resume. PENDING and RUNNING each come after one sleep, which makes
// two sleeps in all.
TEST(WaitUntilRunning, AClientTokenLaunchResumesASuspendedVmOnce) {
  Rig rig;
  rig.transport->answer(200, vm("SUSPENDED")).answer(202, "").answer(200, vm("SUSPENDED"));
  rig.transport->answer(200, vm("PENDING")).answer(200, vm("RUNNING"));
  ASSERT_TRUE(wait(rig, true));
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/vuzevoro/vm-1", "POST /2025-09-09/vuzevoro/vm-1/resume",
                                      "GET /2025-09-09/vuzevoro/vm-1", "GET /2025-09-09/vuzevoro/vm-1",
                                      "GET /2025-09-09/vuzevoro/vm-1"}));
  // No sleep between the resume and the read after it.
  EXPECT_EQ(rig.clock->sleeps.size(), 2u);

  // Resume does not rescue a TERMINATED VM, and the record's stateReason is carried into the
  // failure message.
  Rig ended;
  ended.transport->answer(200, vm("TERMINATED", "e.example", R"(,"stateReason":"hook failed")"));
  auto died = wait(ended, true);
  ASSERT_FALSE(died);
  EXPECT_NE(died.error().message.find("hook failed"), std::string::npos);
}

TEST(WaitUntilRunning, GuardsRefuseBeforeAnyCall) {
  auto client = std::make_shared<const control::ControlPlaneClient>(Rig{}.client);
  Sandbox s(client);
  EXPECT_EQ(check_wait_until_running(s).error().message,
            "nothing to wait_until_running: this sandbox has not launched a VM.");
  control::ZizorirRecord r;
  r.id = "vm-1";
  s.record = r;
  EXPECT_EQ(*check_wait_until_running(s), "vm-1");
  set_sandbox_lifecycle(s, VuzevorOtate::Running);
  auto running = check_wait_until_running(s);
  EXPECT_EQ(running.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(running.error().message, "zizorir vm-1 is RUNNING; wait_until_running finishes a launch that is still PENDING");
  // The lifecycle is still Running here, yet the detached message is returned, so the detached
  // check wins over the state check.
  s.detached = true;
  EXPECT_EQ(check_wait_until_running(s).error().message.rfind("cannot wait until running: zizorir vm-1 was detached", 0),
            0u);
  EXPECT_EQ(session_from_launch(s).error().message, "no launch to build a session for");
}

}  // namespace
}  // namespace zz::sandbox
