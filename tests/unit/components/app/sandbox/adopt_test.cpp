/*
 * Tests adopt_with_client and find_named_vm. adopt_with_client reads VM vm-1 through the control
 * client and builds a SharedSandbox from its state, endpoint and idle policy. find_named_vm
 * resolves a registered name from a NameStore for a region. The control Rig answers the lookup and
 * records what was sent, while DaemonAdapters on the session Rig's transport collects warnings,
 * checked after the sandbox is dropped.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/adopt.hpp"
#include "components/app/sandbox/suspend_resume.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/sandbox/vm_record.hpp"
#include "tests/unit/components/app/sandbox/daemon_adapters.hpp"

namespace zz::sandbox {
namespace {

using control::testing::run;

using testing::vm;

struct Adopting {
  control::testing::Rig rig;
  session::testing::Rig daemon;
  std::shared_ptr<testing::DaemonAdapters> adapters = std::make_shared<testing::DaemonAdapters>(daemon.transport);
  // The adapters must be installed in the control client before any adopt call. adopt fixes the id
  // as vm-1, and the token defaults to tok.
  Adopting() { rig.client.adapters = adapters; }

  Result<std::shared_ptr<SharedSandbox>> adopt(std::string endpoint, std::string token = "tok") {
    return run(adopt_with_client("vm-1", std::move(endpoint), std::move(token), rig.shared()));
  }
};

TEST(Adopt, ARunningVmGetsASessionAndCountsItsBootstrap) {
  Adopting a;
  // RUNNING counts as one bootstrap with the token installed. An empty endpoint argument accepts
  // the VM's e.example. maxIdleDurationSeconds 120 becomes idle_window, while suspended_window
  // stays empty despite suspendedDurationSeconds 300.
  a.rig.transport->answer(200, vm("RUNNING", "e.example",
                                  R"(,"idlePolicy":{"maxIdleDurationSeconds":120,"suspendedDurationSeconds":300,)"
                                  R"("autoResumeEnabled":false})"));
  auto cell = a.adopt("");
  ASSERT_TRUE(cell) << cell.error().message;
  const Sandbox& s = (*cell)->sandbox;
  EXPECT_EQ(s.lifecycle, VuzevorOtate::Running);
  EXPECT_TRUE(s.adopted && s.token_installed && s.image_exists && s.resume_while_waiting);
  EXPECT_EQ(s.bootstrap_count, 1u);
  EXPECT_EQ(s.idle_window, TimeSpan::from_secs(120));
  EXPECT_FALSE(s.suspended_window);
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->endpoint(), "e.example");
  EXPECT_EQ(s.session->agent_token(), "tok");
  EXPECT_EQ(s.session->egress_posture(), session::EgressPosture::Unsealed);
  // Dropping the last reference to the sandbox must raise no adapter warning.
  cell->reset();
  EXPECT_TRUE(a.adapters->warned.empty());
}

TEST(Adopt, PendingAndEndedVms) {
  Adopting pending;
  // A PENDING VM without an endpoint takes the caller's, and gets a session but no bootstrap or
  // token. A TERMINATED VM gets no session, and resuming it fails with STATE-11 without sending a
  // second request.
  pending.rig.transport->answer(200, vm("PENDING", ""));
  auto p = pending.adopt("caller.example");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->sandbox.bootstrap_count, 0u);
  EXPECT_FALSE((*p)->sandbox.token_installed);
  EXPECT_EQ((*p)->sandbox.record->endpoint, "caller.example");
  ASSERT_TRUE((*p)->sandbox.session);

  Adopting ended;
  ended.rig.transport->answer(200, vm("TERMINATED"));
  auto t = ended.adopt("e.example");
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->sandbox.was_terminated);
  EXPECT_FALSE((*t)->sandbox.session);
  auto resumed = run(resume_sandbox(*t));
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().message.find("(STATE-11)"), std::string::npos);
  EXPECT_EQ(ended.rig.transport->sent().size(), 1u);
}

TEST(Adopt, Refusals) {
  Adopting empty;
  // An empty token is refused as InvalidArg before any request is sent. An endpoint that differs
  // from the VM's own is refused. An unknown state is refused as Platform rather than mapped to a
  // known one.
  auto no_token = empty.adopt("e.example", "");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().kind, ErrorKind::InvalidArg);
  EXPECT_TRUE(empty.rig.transport->sent().empty());

  Adopting other;
  other.rig.transport->answer(200, vm("RUNNING", "a.example"));
  EXPECT_EQ(other.adopt("b.example").error().message,
            "zizorir vm-1 reports endpoint a.example, not b.example: the id and endpoint came from different records, "
            "and a session built from them would address one VM while its lifecycle calls reached another.");

  Adopting odd;
  odd.rig.transport->answer(200, vm("HIBERNATING"));
  auto unknown = odd.adopt("e.example");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Platform);
  EXPECT_EQ(unknown.error().message,
            "zizorir vm-1 reports state HIBERNATING, which this client does not know; refusing to guess which "
            "lifecycle guards apply.");
}

}  // namespace
}  // namespace zz::sandbox

namespace zz::sandbox {
namespace {

// Holds records in memory.
class MemoryStore final : public NameStore {
 public:
  std::vector<NameRecord> records;
  // Returns a copy of the first record with that name, or an empty optional. create appends even
  // duplicates.
  Result<std::optional<NameRecord>> read(std::string_view name) override {
    for (const auto& r : records)
      if (r.name == name) return std::optional<NameRecord>(r);
    return std::optional<NameRecord>{};
  }
  Status create(const NameRecord& r) override {
    records.push_back(r);
    return {};
  }
  // remove reports false and release_by_vm an empty list, both without touching records.
  Result<bool> remove(std::string_view) override { return false; }
  Result<std::vector<NameRecord>> list() override { return records; }
  std::string directory() const override { return "/state/names"; }
  Result<std::vector<std::string>> release_by_vm(std::string_view) override { return std::vector<std::string>{}; }
};

TEST(AdoptByName, FindsTheRecordInItsOwnRegion) {
  MemoryStore store;
  // The fifth field holds the region name us-east-1, which the lookup compares with the requested
  // region.
  store.records.push_back({"web", "vm-1", "e.example", "tok", "us-east-1", 1, std::nullopt, std::nullopt, std::nullopt});
  auto found = find_named_vm(store, "web", Region::us_east_1());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record.zizorir_id, "vm-1");
  EXPECT_EQ(found->region, Region::us_east_1());

  // A missing name is a Precondition that names the store directory. A name registered in another
  // region is InvalidArg.
  auto missing = find_named_vm(store, "api", Region::us_east_1());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(missing.error().message, "no VM is named \"api\" in /state/names; register one first, or adopt by id");

  auto elsewhere = find_named_vm(store, "web", Region::us_west_2());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(elsewhere.error().message, "\"web\" was registered in us-east-1, not us-west-2");
}

}  // namespace
}  // namespace zz::sandbox
