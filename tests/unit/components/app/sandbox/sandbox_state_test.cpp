/*
 * Tests the Sandbox state record and its free functions: lifecycle publication, refusals for
 * actions that need a VM, detach_sandbox, and the warning a sandbox gives when destroyed while its
 * VM may still be live. WarnRecorder stands in for the adapters and only collects warn lines.
 * Fixture builds a client around it with port 9000 and can put a sandbox into a launched state
 * with a record, a launch token and a lifecycle. Several tests scope a sandbox in braces so its
 * destructor runs before the warning lines are checked.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/sandbox.hpp"
#include "tests/unit/components/app/session/fake_daemon.hpp"

namespace zz::sandbox {
namespace {

// Records warn lines. No daemon transport or AWS services are available, and clock is null.
class WarnRecorder final : public Adapters {
 public:
  std::vector<std::string> lines;
  std::string debug() const override { return "WarnRecorder"; }
  Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string, TimeSpan) override {
    return fail(ErrorKind::Unexpected, "none here");
  }
  boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(Region) override {
    co_return fail(ErrorKind::Unexpected, "none");
  }
  std::shared_ptr<Clock> clock() override { return nullptr; }
  void warn(std::string_view line) override { lines.emplace_back(line); }
};

struct Fixture {
  std::shared_ptr<WarnRecorder> adapters = std::make_shared<WarnRecorder>();
  // The last constructor argument, 9000, comes back as the port in a detach handoff.
  control::SharedClient client = std::make_shared<control::ControlPlaneClient>(
      control::ControlPlaneClient{Region::us_west_2(), nullptr, nullptr, nullptr, adapters, 9000});

  // Stands in for a completed launch: a record with id and endpoint, the launch agent token, then
  // one lifecycle publication.
  static void launch(Sandbox& s, VuzevorOtate state = VuzevorOtate::Running) {
    control::ZizorirRecord r;
    r.id = "zizorir-1";
    r.endpoint = "https://vm.example";
    s.record = r;
    s.agent_token = "launch-token";
    set_sandbox_lifecycle(s, state);
  }
};

TEST(SandboxState, NewSandboxIsPendingAndRefusesWhatNeedsAVm) {
  Fixture f;
  {
    Sandbox s(f.client);
    EXPECT_EQ(s.lifecycle, VuzevorOtate::Pending);
    // The constructor publishes nothing, so the watch version starts at 0.
    EXPECT_EQ(s.lifecycle_watch.version(), 0u);
    EXPECT_EQ(s.bootstrap_count, 0u);
    EXPECT_FALSE(s.token_installed || s.image_exists || s.was_terminated || s.adopted || s.detached);
    EXPECT_EQ(require_launched_vm(s, "suspend").error().message, "nothing to suspend: this sandbox has not launched a VM.");
    // Detaching with no record fails and leaves detached false.
    auto d = detach_sandbox(s);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::Precondition);
    EXPECT_EQ(d.error().message, "nothing to detach: this sandbox has not launched a VM.");
    EXPECT_FALSE(s.detached);
    EXPECT_EQ(no_session_error(s).error().message,
              "this sandbox holds no session: it is PENDING and terminate() drops the session because the only "
              "remaining use of its cached proxy token would be a request against a VM that is going away. A new VM "
              "needs a new Sandbox.");
  }
  // A never-launched sandbox drops silently.
  EXPECT_TRUE(f.adapters->lines.empty());
}

TEST(SandboxState, EveryPublicationWakesSubscribersEvenUnchanged) {
  Fixture f;
  Sandbox s(f.client);
  // Publishing the Pending value it already holds still bumps the version, so two calls give
  // version 2.
  set_sandbox_lifecycle(s, VuzevorOtate::Pending);
  set_sandbox_lifecycle(s, VuzevorOtate::Running);
  EXPECT_EQ(s.lifecycle_watch.version(), 2u);
  EXPECT_EQ(s.lifecycle_watch.get(), VuzevorOtate::Running);
  s.teardown_started = true;  // silence the drop warning
}

TEST(SandboxState, DetachHandsOffTheLaunchTokenOnceAndRefusesAfterwards) {
  Fixture f;
  Sandbox s(f.client);
  Fixture::launch(s, VuzevorOtate::Pending);
  auto d = detach_sandbox(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->zizorir_id, "zizorir-1");
  EXPECT_EQ(d->endpoint, "https://vm.example");
  EXPECT_EQ(d->region, Region::us_west_2());
  EXPECT_EQ(d->port, 9000);
  EXPECT_EQ(d->agent_token, "launch-token");
  EXPECT_TRUE(s.detached);
  // The token moves into the handoff and leaves the sandbox, and the lifecycle is untouched.
  EXPECT_FALSE(s.agent_token);
  EXPECT_EQ(s.lifecycle, VuzevorOtate::Pending);
  // Every verb gets the same refusal, naming the record id and Sandbox::adopt.
  for (std::string_view verb : {"detach", "run", "suspend"}) {
    auto refused = detached_error(s, verb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              std::string("cannot ") + std::string(verb) +
                  ": zizorir zizorir-1 was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` "
                  "and " + std::string(verb) + " through that handle.");
  }
  // A second detach fails once the token is gone and detached is set.
  EXPECT_FALSE(detach_sandbox(s));
}

TEST(SandboxState, DetachPrefersTheSessionTokenAndRefusesEndedOrTokenlessVms) {
  Fixture f;
  session::testing::Rig rig;
  {
    Sandbox s(f.client);
    Fixture::launch(s);
    // The session's token, agent-secret, wins over the launch-token set by Fixture::launch, and
    // detaching moves the session out.
    s.session = rig.session();
    EXPECT_EQ(detach_sandbox(s)->agent_token, "agent-secret");
    EXPECT_FALSE(s.session);
  }
  {
    Sandbox s(f.client);
    // Only a PENDING, RUNNING or SUSPENDED VM can be handed off.
    Fixture::launch(s, VuzevorOtate::Terminating);
    EXPECT_EQ(detach_sandbox(s).error().message,
              "zizorir zizorir-1 is TERMINATING and there is no live VM to hand off; only a PENDING, RUNNING, or "
              "SUSPENDED VM can be adopted.");
  }
  {
    Sandbox s(f.client);
    Fixture::launch(s);
    s.agent_token.reset();
    EXPECT_EQ(detach_sandbox(s).error().message,
              "zizorir zizorir-1 has no agent token to hand off; an adopter could not reach its daemon.");
    // Marked adopted so this RUNNING sandbox drops quietly.
    s.adopted = true;
  }
  EXPECT_TRUE(f.adapters->lines.empty());
}

TEST(SandboxState, DroppingALiveVmWarnsOnceAndOnlyThen) {
  Fixture f;
  { Sandbox s(f.client); Fixture::launch(s); }
  ASSERT_EQ(f.adapters->lines.size(), 1u);
  EXPECT_EQ(f.adapters->lines[0],
            "warning: the Sandbox for zizorir zizorir-1 was dropped in RUNNING without terminate() or detach(). "
            "Nothing was torn down — Drop cannot await, so a teardown here would deadlock inside a runtime. RUNNING "
            "is the state this sandbox last saw, and the platform may have suspended or ended the VM since. A VM "
            "that's still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate "
            "it with `kestrun terminate zizorir-1`.");
  // Each of these keeps a launched sandbox quiet on drop: teardown started, adopted, detached, or
  // TERMINATED published.
  const std::function<void(Sandbox&)> silent[] = {
      [](Sandbox& s) { s.teardown_started = true; },
      [](Sandbox& s) { s.adopted = true; },
      [](Sandbox& s) { ASSERT_TRUE(detach_sandbox(s)); },
      [](Sandbox& s) { set_sandbox_lifecycle(s, VuzevorOtate::Terminated); },
  };
  for (const auto& quiet : silent) {
    Sandbox s(f.client);
    Fixture::launch(s);
    quiet(s);
  }
  // Still one line, so none of the four drops added a warning.
  EXPECT_EQ(f.adapters->lines.size(), 1u);
}

}  // namespace
}  // namespace zz::sandbox
