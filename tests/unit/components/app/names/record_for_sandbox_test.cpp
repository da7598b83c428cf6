/*
 * Tests name_record_for_sandbox, which builds a NameRecord from a sandbox's VM record and daemon
 * session. The rig pairs a sandbox on a fake control client with a fake daemon, and launched()
 * gives the sandbox a RUNNING VM and attaches a session. A missing VM or a missing session is a
 * Precondition error, a tunnel identity is encoded into the record when present, and the requested
 * name is validated.
 */
#include "components/app/names/record_for_sandbox.hpp"

#include <gtest/gtest.h>

#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/session/fake_daemon.hpp"

namespace zz::names::record_for_sandbox_test {
namespace {

struct Rig {
  control::testing::Rig control;
  session::testing::Rig daemon;
  // box is declared after control so that control.shared() already exists when box is built.
  sandbox::Sandbox box{control.shared()};

  void launched() {
    box.record.emplace();
    box.record->id = "mvm-7";
    box.record->state = "RUNNING";
    box.record->endpoint = "vm.example";
    box.session = daemon.session(false);
  }
};

TEST(RecordForSandbox, NeedsAVmAndItsSession) {
  Rig rig;
  auto none = name_record_for_sandbox(rig.box, "box");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(none.error().message, "there is no VM to name yet: launch or adopt one first");
  // The VM exists now, but dropping the session shows that the agent token can only come from a
  // session.
  rig.launched();
  rig.box.session.reset();
  auto sessionless = name_record_for_sandbox(rig.box, "box");
  ASSERT_FALSE(sessionless);
  EXPECT_EQ(sessionless.error().message, "zizorir mvm-7 has no session to take its agent token from");
}

TEST(RecordForSandbox, TakesEverythingFromTheSandbox) {
  Rig rig;
  rig.launched();
  auto record = name_record_for_sandbox(rig.box, "web_1");
  ASSERT_TRUE(record) << record.error().message;
  // launched() never sets the agent token, the region or the timestamp, so these values come from
  // the fake rigs. The three optional fields stay unset.
  EXPECT_EQ(*record, (NameRecord{"web_1", "mvm-7", "vm.example", "agent-secret", "us-east-1", 1'700'000'000,
                                 std::nullopt, std::nullopt, std::nullopt}));
  // The seed is filled with 1s and the key with 2s, so the record must hold exactly their
  // encodings, while egress posture stays unset.
  TunnelIdentity identity{};
  identity.host_seed.fill(1);
  identity.vm_public_key.fill(2);
  rig.box.tunnel_identity = identity;
  record = name_record_for_sandbox(rig.box, "web_1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identity_host_seed, encode_host_seed(identity));
  EXPECT_EQ(record->identity_vm_public_key, encode_vm_public_key(identity));
  EXPECT_FALSE(record->egress_posture);
  // "mvm-x" has the id prefix, so the name is refused as InvalidArg even though everything else is
  // in place.
  auto bad = name_record_for_sandbox(rig.box, "mvm-x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArg);
}

}  // namespace
}  // namespace zz::names::record_for_sandbox_test
