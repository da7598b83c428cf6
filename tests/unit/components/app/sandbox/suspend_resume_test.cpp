/*
 * Tests suspend_sandbox and resume_sandbox on a shared sandbox that already holds a record for
 * vm-1, a daemon session and a chosen lifecycle. Each test queues control-plane answers in the
 * order the operation reads them. For suspend that is the request, then status reads until a
 * settled state. For resume it is one status read, then the resume request and further reads. The
 * tests check refusals that send nothing, the local lifecycle after each outcome, and that a
 * resume spreads the new endpoint and drops cached proxy tokens in every clone of the session.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/suspend_resume.hpp"
#include "components/app/session/proxy_tokens.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/sandbox/vm_record.hpp"
#include "tests/unit/components/app/session/fake_daemon.hpp"

namespace zz::sandbox {
namespace {

using control::testing::run;

using testing::vm;

struct Launched {
  control::testing::Rig rig;
  session::testing::Rig daemon;
  std::shared_ptr<SharedSandbox> cell;

  // Builds the sandbox as if launched: a record with id and endpoint, a daemon session, then the
  // requested lifecycle.
  explicit Launched(VuzevorOtate state) {
    cell = new_shared_sandbox(rig.shared());
    Sandbox& s = cell->sandbox;
    control::ZizorirRecord r;
    r.id = "vm-1";
    r.endpoint = "vm.example";
    s.record = r;
    s.session = daemon.session();
    set_sandbox_lifecycle(s, state);
  }
  // The teardown flag keeps the destructor from warning about a live VM.
  ~Launched() { cell->sandbox.teardown_started = true; }
  Sandbox& sandbox() { return cell->sandbox; }
};

TEST(Suspend, RefusesOutsideRunningWithNoCall) {
  // Only RUNNING may be suspended. Every other state is refused from local state alone, with no
  // request sent.
  for (auto state : {VuzevorOtate::Pending, VuzevorOtate::Suspending, VuzevorOtate::Suspended, VuzevorOtate::Terminated}) {
    Launched l(state);
    auto refused = run(suspend_sandbox(l.cell));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(refused.error().message.rfind(codec::cat("zizorir vm-1 is ", control::zizorir_state_name(state),
                                                       " and a suspend is only issued from RUNNING (STATE-5)."),
                                            0),
              0u);
    EXPECT_TRUE(l.rig.transport->sent().empty());
  }
}

TEST(Suspend, ReachesSuspendedOrReportsAVmThatEnded) {
  Launched l(VuzevorOtate::Running);
  // The 202 accepts the suspend. Reads continue past SUSPENDING until SUSPENDED, and that state
  // name is returned.
  l.rig.transport->answer(202, "").answer(200, vm("SUSPENDING")).answer(200, vm("SUSPENDED"));
  EXPECT_EQ(*run(suspend_sandbox(l.cell)), "SUSPENDED");
  EXPECT_EQ(l.sandbox().lifecycle, VuzevorOtate::Suspended);

  Launched ended(VuzevorOtate::Running);
  // A VM that ends during the suspend is reported as TERMINATED and flagged was_terminated.
  ended.rig.transport->answer(202, "").answer(200, vm("TERMINATED"));
  EXPECT_EQ(*run(suspend_sandbox(ended.cell)), "TERMINATED");
  EXPECT_TRUE(ended.sandbox().was_terminated);
  auto again = run(resume_sandbox(ended.cell));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message.rfind("zizorir vm-1 was terminated, and a terminated VM never returns to RUNNING "
                                        "(STATE-11).",
                                        0),
            0u);
  // Still two requests, so the resume refusal for a terminated VM was decided locally.
  EXPECT_EQ(ended.rig.transport->sent().size(), 2u);
}

TEST(Resume, ARunningVmTheServiceStillRunsIsRefusedAfterOneRead) {
  Launched l(VuzevorOtate::Running);
  // The local RUNNING state is checked with one status read before the resume is refused.
  l.rig.transport->answer(200, vm("RUNNING"));
  auto refused = run(resume_sandbox(l.cell));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "zizorir vm-1 is RUNNING and a resume is only issued from SUSPENDED (STATE-7).");
  EXPECT_EQ(l.sandbox().lifecycle, VuzevorOtate::Running);
  EXPECT_EQ(l.rig.transport->sent().size(), 1u);
}

TEST(Resume, AVmFoundEndedClosesTheWindow) {
  Launched l(VuzevorOtate::Running);
  // A TERMINATED read is reported as WindowClosed and also updates the local lifecycle.
  l.rig.transport->answer(200, vm("TERMINATED"));
  auto closed = run(resume_sandbox(l.cell));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::WindowClosed);
  EXPECT_EQ(closed.error().message,
            "zizorir vm-1 can't be resumed: GetZizorir reports the VM TERMINATED (no stateReason). A VM that has "
            "ended doesn't come back; launch a new one.");
  EXPECT_EQ(l.sandbox().lifecycle, VuzevorOtate::Terminated);
  EXPECT_TRUE(l.sandbox().was_terminated);
}

TEST(Resume, AnIdleSuspendedVmComesBackAtItsNewEndpointWithAFreshToken) {
  Launched l(VuzevorOtate::Running);
  auto held = *l.sandbox().session;  // a clone taken before the resume follows it
  auto first = run(session::proxy_token_for_port(held.proxy(), 9000));
  ASSERT_TRUE(first);
  // Reads SUSPENDED, accepts the resume, then reads RUNNING at a new endpoint.
  l.rig.transport->answer(200, vm("SUSPENDED")).answer(202, "").answer(200, vm("RUNNING", "new.example"));
  auto session = run(resume_sandbox(l.cell));
  ASSERT_TRUE(session);
  EXPECT_EQ(l.sandbox().lifecycle, VuzevorOtate::Running);
  EXPECT_EQ(session->endpoint(), "new.example");
  EXPECT_EQ(held.endpoint(), "new.example");
  // The cached token for port 9000 is gone from the shared proxy, so the next request mints a
  // second one.
  EXPECT_FALSE(held.proxy()->cached(9000));
  auto second = run(session::proxy_token_for_port(held.proxy(), 9000));
  ASSERT_TRUE(second);
  EXPECT_EQ(held.proxy()->mint_count(), 2u);
  EXPECT_EQ(l.rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/vuzevoro/vm-1", "POST /2025-09-09/vuzevoro/vm-1/resume",
                                      "GET /2025-09-09/vuzevoro/vm-1"}));
}

}  // namespace
}  // namespace zz::sandbox
