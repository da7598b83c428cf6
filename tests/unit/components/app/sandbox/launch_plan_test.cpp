/*
 * Tests plan_launch, which checks a RunRequest against a Sandbox and then draws randomness to
 * build the agent token, the run-hook payload and an optional tunnel identity. Planning wires a
 * counting entropy source into a fake control-plane rig and wraps the rig in a Sandbox. Each test
 * can then count fills and change sandbox flags between calls. The tests check that every refusal
 * comes before any fill, that a default plan carries only a generated 64-character token, that
 * identity draws two seeds, and that the 4096-byte payload ceiling is inclusive.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/launch_plan.hpp"
#include "platform/codec/base64.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::sandbox::launch_plan_test {
namespace {

// Counts its fills; each byte is its running index plus one, so no seed is all zero.
class StepEntropy final : public Entropy {
 public:
  int fills = 0;
  // next_ carries over between fills, so a second fill continues where the first stopped (1 to 32,
  // then 33 to 64). Two seeds drawn in one plan therefore differ.
  Status fill(std::span<std::uint8_t> out) override {
    ++fills;
    for (auto& b : out) b = ++next_;
    return {};
  }

 private:
  std::uint8_t next_ = 0;
};

const std::string kImage = "arn:aws:lambda:us-east-1:123456789012:zizorir-image:web";

struct Planning {
  std::shared_ptr<StepEntropy> entropy = std::make_shared<StepEntropy>();
  control::testing::Rig rig;
  std::unique_ptr<Sandbox> sandbox;
  Planning() {
    rig.client.entropy = entropy;
    sandbox = std::make_unique<Sandbox>(rig.shared());
  }
  Result<LaunchPlan> plan(RunRequest r) { return plan_launch(*sandbox, r); }
};

TEST(LaunchPlan, RefusalsComeBeforeAnyRandomDraw) {
  const std::string kState3 =
      "this sandbox has already launched a VM (0 bootstrap(s), lifecycle PENDING), and the agent token is installed at "
      "most once per VM lifetime (STATE-3).";
  Planning p;
  auto no_image = p.plan(default_launch_options());
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(no_image.error().message, "no image to launch: pass RunRequest::with_image or call build_image first.");

  auto both = default_launch_options().with_image(kImage);
  // Asking for egress and deny_egress together is refused as an invalid argument.
  both.egress = both.deny_egress = true;
  EXPECT_EQ(p.plan(both).error().kind, ErrorKind::InvalidArg);

  auto token_rule = default_launch_options().with_image(kImage);
  token_rule.client_token = "ct";
  // rfind(prefix, 0) == 0 is a starts-with check, so only the leading part of the message is
  // pinned.
  EXPECT_EQ(p.plan(token_rule).error().message.rfind("a stable client_token requires an explicit agent_token", 0), 0u);

  // Any record, even a default-constructed one, counts as a launched VM and triggers the
  // once-per-lifetime token refusal.
  p.sandbox->record = control::ZizorirRecord{};
  auto again = p.plan(default_launch_options().with_image(kImage));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message.rfind(kState3, 0), 0u);
  // With both a record and detached set, the detached refusal is the one reported, so detachment
  // is checked ahead of the relaunch rule.
  p.sandbox->detached = true;
  EXPECT_EQ(p.plan(default_launch_options().with_image(kImage)).error().message.rfind("cannot run: zizorir", 0), 0u);
  // Five refusals and no fill: none of these checks draws from entropy.
  EXPECT_EQ(p.entropy->fills, 0);
  // Marks teardown as started, one of the flags that keeps a sandbox with a record quiet when it
  // is dropped.
  p.sandbox->teardown_started = true;
}

TEST(LaunchPlan, ADefaultLaunchCarriesOnlyTheGeneratedToken) {
  Planning p;
  auto plan = p.plan(default_launch_options().with_image("web"));
  ASSERT_TRUE(plan) << plan.error().message;
  // 32 random bytes rendered as hex give 64 characters.
  EXPECT_EQ(plan->agent_token.size(), 64u);
  EXPECT_EQ(plan->run_hook_payload, R"({"agent_token":")" + plan->agent_token + R"("})");
  EXPECT_EQ(plan->egress_posture, control::EgressPosture::Unsealed);
  EXPECT_EQ(plan->request.image_identifier, "web");
  // No identity was requested, so the plan has no tunnel identity and the payload has no identity
  // fields.
  EXPECT_FALSE(plan->tunnel_identity);
}

TEST(LaunchPlan, IdentityKeepsTheHostSeedAndThePublicKeyOfTheSeedSent) {
  Planning p;
  auto r = default_launch_options().with_image(kImage);
  r.identity = true;
  r.agent_token = "t";
  auto plan = p.plan(r);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->tunnel_identity);
  const auto& text = plan->run_hook_payload;
  // Finds the quote, key, quote, colon, quote run and skips its key.size()+4 bytes. It then takes
  // 44 characters, the base64 length of 32 bytes.
  auto field = [&](std::string_view key) {
    const auto at = text.find(std::string("\"") + std::string(key) + "\":\"") + key.size() + 4;
    return text.substr(at, 44);
  };
  auto vm_seed = codec::base64_decode(field("identity_seed"));
  ASSERT_TRUE(vm_seed && vm_seed->size() == 32);
  IdentityKey seed{};
  std::copy(vm_seed->begin(), vm_seed->end(), seed.begin());
  EXPECT_EQ(plan->tunnel_identity->vm_public_key, public_key_of_seed(seed));
  EXPECT_EQ(field("identity_host_public_key"), base64_encode_32(public_key_of_seed(plan->tunnel_identity->host_seed)));
  // StepEntropy repeats no byte across two fills, so the kept host seed and the VM seed sent in
  // the payload differ.
  EXPECT_NE(plan->tunnel_identity->host_seed, seed);
  // The explicit agent token skips the token draw, which leaves one fill for each seed.
  EXPECT_EQ(p.entropy->fills, 2);
}

TEST(LaunchPlan, APayloadOf4096BytesPassesAnd4097IsRefused) {
  Planning p;
  auto r = default_launch_options().with_image(kImage);
  // The JSON framing around the token is 18 bytes, so this token makes a payload of exactly 4096
  // bytes.
  r.agent_token = std::string(4096 - 18, 'a');
  EXPECT_TRUE(p.plan(r));
  // One more byte makes 4097, one past the ceiling.
  r.agent_token->push_back('a');
  auto over = p.plan(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message.rfind("runHookPayload is 4097 bytes", 0), 0u);
}

}  // namespace
}  // namespace zz::sandbox::launch_plan_test
