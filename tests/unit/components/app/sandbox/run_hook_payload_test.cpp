/*
 * Tests write_run_hook_payload, which serializes the agent token, launch env and optional identity
 * fields into compact JSON and refuses any result over 4096 bytes. The tests pin key order, the
 * leaving out of empty members, and the exact inclusive ceiling. They also pin two forms of the
 * over-ceiling message: a plain one, and one whose closing sentence accounts for the bytes the
 * launch env took.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/run_hook_payload.hpp"

namespace zz::sandbox {
namespace {

const std::string kToken(64, 'a');
// The shared middle of every over-ceiling message. The byte count comes before it, and more text
// may follow it.
const std::string kCeilingText =
    " bytes, over the ceiling of 4096 (service model 2025-09-09, measured inclusive 2026-08-07: 4096 passes and "
    "4097 fails). This is the only per-VM secret channel the platform offers — one bearer token fits, a cloud "
    "credential set does not.";

TEST(RunHookPayload, CompactWithKeysInByteOrderAndOptionalMembersLeftOut) {
  // An empty env and absent identity fields are left out entirely.
  EXPECT_EQ(*write_run_hook_payload({"tok", {}, std::nullopt, std::nullopt}), R"({"agent_token":"tok"})");
  // Env keys sort by byte value: B (0x42), then a" (0x61), then b (0x62). The quote inside a key
  // is escaped, and top-level keys are in byte order too.
  RunHookPayload p{"tok", {{"b", "2"}, {"B", "1"}, {"a\"", "x"}}, "PUB=", "SEED="};
  EXPECT_EQ(*write_run_hook_payload(p),
            R"({"agent_token":"tok","env":{"B":"1","a\"":"x","b":"2"},"identity_host_public_key":"PUB=",)"
            R"("identity_seed":"SEED="})");
}

TEST(RunHookPayload, CeilingIs4096BytesInclusive) {
  // {"agent_token":"<token>"} is 18 bytes of framing around the token.
  const std::string fits(4096 - 18, 't');
  auto ok = write_run_hook_payload({fits, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 4096u);

  auto over = write_run_hook_payload({fits + "t", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(over.error().message.rfind("runHookPayload is 4097" + kCeilingText, 0), 0u);
  EXPECT_NE(over.error().message.find("RunZizorirRequestRunHookPayloadString"), std::string::npos);
  // With no env, the env accounting sentence is absent.
  EXPECT_EQ(over.error().message.find("launch env"), std::string::npos);
}

TEST(RunHookPayload, OverCeilingWithEnvSaysWhatTheEnvTook) {
  // {"agent_token":"a…a","env":{"K":"<v>"}}: the env member adds ,"env":{"K":"<v>"} = 15 + |v| bytes.
  const std::string value(4000, 'v');
  auto over = write_run_hook_payload({kToken, {{"K", value}}, std::nullopt, std::nullopt});
  ASSERT_FALSE(over.has_value());
  // 18 + 64 + 15 + 4000 = 4097, one byte over. The env's share is 15 + 4000 = 4015, which leaves
  // 82 bytes for the token and framing.
  const std::size_t total = 18 + 64 + 15 + 4000;
  EXPECT_EQ(over.error().message.rfind("runHookPayload is " + std::to_string(total) + kCeilingText, 0), 0u);
  const std::string tail = " The launch env contributed 4015 of those bytes across 1 variable(s); the payload's other " +
                           std::to_string(total - 4015) +
                           " are the token and the JSON framing. A launch env is for small values a workload needs "
                           "at startup — move credential-scale material to PUT /v1/fs/file after bootstrap, or to a "
                           "role the workload assumes.";
  ASSERT_GE(over.error().message.size(), tail.size());
  // The env sentence ends the message, so it is compared as a suffix.
  EXPECT_EQ(over.error().message.substr(over.error().message.size() - tail.size()), tail);
}

}  // namespace
}  // namespace zz::sandbox
