/*
 * Runs launch_sandbox end to end against two scripted fakes: a control-plane transport that
 * answers the image listing and RunZizorir, and a session daemon reached through DaemonAdapters.
 * Launching installs the adapters and a constant entropy source on the client before it builds the
 * shared sandbox. The generated agent token and client-token nonce are therefore known in advance.
 * Each test queues answers in the order the launch consumes them, then checks the returned
 * session, the state recorded on the sandbox and the requests that were sent.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/launch.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/sandbox/daemon_adapters.hpp"

namespace zz::sandbox {
namespace {

using control::testing::run;

const std::string kArn = "arn:aws:lambda:us-east-1:123456789012:zizorir-image:web";

class ZeroEntropy final : public Entropy {
 public:
  // Every byte is 0x11, so a 32-byte token renders as 64 '1' characters and an 8-byte nonce as
  // sixteen.
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0x11;
    return {};
  }
};

struct Launching {
  control::testing::Rig rig;
  session::testing::Rig daemon;
  std::shared_ptr<testing::DaemonAdapters> adapters = std::make_shared<testing::DaemonAdapters>(daemon.transport);
  std::shared_ptr<SharedSandbox> cell;
  Launching() {
    rig.client.adapters = adapters;
    rig.client.entropy = std::make_shared<ZeroEntropy>();
    cell = new_shared_sandbox(rig.shared());
  }
  // Set before destruction so the launched sandbox drops without a warning.
  ~Launching() { cell->sandbox.teardown_started = true; }
  Result<session::DaemonSession> launch(RunRequest r) { return run(launch_sandbox(cell, std::move(r))); }
};

TEST(Launch, WithoutWaitingReturnsASessionAtOnceAndRecordsThePendingVm) {
  Launching l;
  // The first page holds only a different name (webby is not an exact match) and a nextToken, so
  // the second page is read. That page resolves web to kArn, and the third answer is the
  // RunZizorir reply.
  l.rig.transport->answer(200, R"({"items":[{"imageArn":"arn:other","name":"webby","state":"CREATED"}],"nextToken":"p2"})")
      .answer(200, R"({"items":[{"imageArn":")" + kArn + R"(","name":"web","state":"CREATED"}]})")
      .answer(200, R"({"zizorirId":"vm-1","state":"PENDING","endpoint":"vm.example","imageArn":"a","imageVersion":"1"})");
  auto r = default_launch_options().with_image("web");
  // With wait off, the session comes back at once and the VM stays PENDING, with no token
  // installed and no bootstrap.
  r.wait = false;
  auto session = l.launch(std::move(r));
  ASSERT_TRUE(session) << session.error().message;
  const Sandbox& s = l.cell->sandbox;
  EXPECT_EQ(s.lifecycle, VuzevorOtate::Pending);
  EXPECT_FALSE(s.token_installed);
  EXPECT_EQ(s.bootstrap_count, 0u);
  EXPECT_EQ(s.launch_image_arn, kArn);
  EXPECT_EQ(s.egress_posture, control::EgressPosture::Unsealed);
  EXPECT_EQ(session->endpoint(), "vm.example");
  EXPECT_EQ(session->agent_token(), std::string(32, '1') + std::string(32, '1'));
  const auto sent = l.rig.transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].operation, "RunZizorir");
  EXPECT_EQ(sent[2].method + " " + sent[2].path, "POST /2025-09-09/vuzevoro");
  // The client token is minted from the resolved ARN, not the name web, plus the 0x11 nonce.
  EXPECT_NE(sent[2].body->find(R"("clientToken":"run-)" + kArn + R"(-1111111111111111")"), std::string::npos);
  // A second run is refused without a call.
  auto again = l.launch(default_launch_options().with_image(kArn));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(l.rig.transport->sent().size(), 3u);
}

TEST(Launch, ANameWithNoImageIsRefusedBeforeRunZizorir) {
  Launching l;
  // A single empty page ends the listing, so the name is unresolved after one request and no
  // record is kept.
  l.rig.transport->answer(200, R"({"items":[]})");
  auto refused = l.launch(default_launch_options().with_image("web"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(refused.error().message,
            "no image named \"web\" exists in us-east-1 (the listing was read to its last page and resolution requires "
            "an exact name match). Build one first — `kestrun build <binary> --name web` — or pass the image ARN "
            "directly.");
  EXPECT_EQ(l.rig.transport->sent().size(), 1u);
  EXPECT_FALSE(l.cell->sandbox.record);
}

}  // namespace
}  // namespace zz::sandbox
