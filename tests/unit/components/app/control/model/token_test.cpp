/*
 * Checks how a client token is built from a run or create prefix, a label and an eight-byte nonce,
 * and how that nonce is drawn from an Entropy source. Also checks the exact-match root-user test
 * and the invalid-argument error that carries its own message as its source.
 */
#include "components/app/control/model/token.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace zz;
using namespace zz::control;

namespace {

// Bytes 0 to 7 render as "0001020304050607", so each byte becomes two hex digits in order.
constexpr TokenNonce kCounting = {0, 1, 2, 3, 4, 5, 6, 7};

// Hands out queued bytes from the front and counts every fill call; when broken it fails before
// touching the queue, so the queue must hold at least as many bytes as are asked for.
class ScriptedEntropy final : public Entropy {
 public:
  std::deque<std::uint8_t> bytes;
  bool broken = false;
  int fills = 0;
  Status fill(std::span<std::uint8_t> out) override {
    ++fills;
    if (broken) return fail(ErrorKind::Platform, "getrandom failed");
    for (auto& b : out) {
      b = bytes.front();
      bytes.pop_front();
    }
    return {};
  }
};

}  // namespace

TEST(ClientToken, PrefixLabelAndNonce) {
  EXPECT_EQ(mint_client_token(true, "job", kCounting), "run-job-0001020304050607");
  EXPECT_EQ(mint_client_token(false, "job", kCounting), "create-job-0001020304050607");
  EXPECT_EQ(mint_client_token(true, "", kCounting), "run--0001020304050607");
  // Hex is lowercase and zero-padded: 0 gives "00", 0x7f gives "7f" and 0x80 gives "80".
  EXPECT_EQ(mint_client_token(true, "x", {0xab, 0xcd, 0xef, 0x10, 0xff, 0, 0x7f, 0x80}),
            "run-x-abcdef10ff007f80");
}

// A 70-byte label keeps only its last 64 bytes: 70 - 6 = 64, hence substr(6).
TEST(ClientToken, LongLabelsKeepTheirTailOnACharacterBoundary) {
  std::string label70;
  for (int i = 0; i < 70; ++i) label70.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(mint_client_token(true, label70, kCounting),
            "run-" + label70.substr(6) + "-0001020304050607");

  // 65 bytes whose first two form one character: the cut moves forward past it.
  const std::string label65 = "\xC3\xA9" + std::string(63, 'z');
  // The last 64 bytes would start on the second byte of the two-byte character, so the cut moves
  // one byte forward and leaves only the 63 'z's.
  EXPECT_EQ(mint_client_token(true, label65, kCounting), "run-" + std::string(63, 'z') + "-0001020304050607");

  const std::string longest = mint_client_token(false, std::string(200, 'q'), kCounting);
  // The longest token is 7 ("create-") + 64 (label tail) + 1 ("-") + 16 (nonce hex) = 88 bytes.
  EXPECT_EQ(longest.size(), 88u);
}

// Nine bytes are scripted but one fill takes exactly eight, so one byte stays queued.
TEST(ClientToken, NonceIsOneFillOfEightBytes) {
  ScriptedEntropy e;
  e.bytes = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto nonce = draw_token_nonce(e);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(*nonce, (TokenNonce{9, 8, 7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(e.fills, 1);
  EXPECT_EQ(e.bytes.size(), 1u);
}

// Both the kind and the message of the entropy failure reach the caller as they were given.
TEST(ClientToken, EntropyFailurePassesThroughUnchanged) {
  ScriptedEntropy e;
  e.broken = true;
  auto nonce = draw_token_nonce(e);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().kind, ErrorKind::Platform);
  EXPECT_EQ(nonce.error().message, "getrandom failed");
}

TEST(Helpers, IsRootUser) {
  EXPECT_TRUE(is_root_user("root"));
  EXPECT_TRUE(is_root_user("0"));
  // Only the exact spellings match, so case, trailing space, "00" or a user:group form are all
  // refused.
  for (std::string_view no : {"Root", "root ", "00", "root:root", ""}) EXPECT_FALSE(is_root_user(no)) << no;
}

TEST(Helpers, InvalidArgWithSource) {
  const Error e = invalid_arg_with_source("bad path \"x\"");
  EXPECT_EQ(e.kind, ErrorKind::InvalidArg);
  EXPECT_FALSE(e.wire_kind);
  EXPECT_EQ(e.message, "bad path \"x\"");
  ASSERT_NE(e.source, nullptr);
  EXPECT_EQ(e.source->display(), "bad path \"x\"");
  // display() gives the message raw, while debug() quotes it and escapes its inner quotes.
  EXPECT_EQ(e.source->debug(), "\"bad path \\\"x\\\"\"");
}
