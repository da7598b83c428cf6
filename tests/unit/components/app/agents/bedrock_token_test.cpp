/*
 * Tests presign_bedrock_token, which turns signing credentials, a region, a lifetime and a clock
 * reading into a bearer token: a fixed prefix followed by the base64 of a presigned query URL. The
 * tests decode that URL to check its shape, then check how the expiry is capped by the
 * credentials' own expiry. They also check which lifetimes, credentials and regions are refused.
 * token_ttl_or_default turns an optional seconds count into the lifetime that is passed in.
 */
#include "components/app/agents/bedrock_token.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/codec/base64.hpp"

namespace zz::agents {
namespace {

using std::chrono::seconds;

const SystemTime kNow = SystemTime(seconds(1'790'000'000));  // 2026-09-21T14:13:20Z

// Credentials with a fixed key id and secret; expiry and session token are optional so each case
// sets just the one it tests.
aws::Credentials keys(std::optional<SystemTime> expiry = std::nullopt, std::optional<std::string> session = {}) {
  return aws::Credentials{"AKIDEXAMPLE", "secret", std::move(session), expiry};
}

// Strips the 16-character "bedrock-api-key-" prefix and base64-decodes the rest; a failed decode
// records a test failure and returns an empty string.
std::string decoded(const BearerToken& t) {
  EXPECT_TRUE(t.token.starts_with("bedrock-api-key-"));
  auto text = codec::base64_decode(std::string_view(t.token).substr(16));
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(BedrockToken, PresignShape) {
  auto token = presign_bedrock_token(keys(), Region::eu_west_1(), kTokenDuration, kNow);
  ASSERT_TRUE(token);
  const std::string url = decoded(*token);
  EXPECT_TRUE(url.starts_with(
      "bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIDEXAMPLE%2F20260921%2Feu-west-1%2Fbedrock%2Faws4_request&X-Amz-Date=20260921T141320Z"
      "&X-Amz-Expires=43200&X-Amz-SignedHeaders=host&X-Amz-Signature="))
      << url;
  EXPECT_TRUE(url.ends_with("&Version=1"));
  // The URL ends right after the signature: the 16 characters of "X-Amz-Signature=", 64 hex
  // digits, then the 10 characters of "&Version=1".
  EXPECT_EQ(url.size(), url.find("X-Amz-Signature=") + 16 + 64 + 10);
  EXPECT_EQ(token->region, Region::eu_west_1());
  EXPECT_EQ(token->expires_at, kNow + seconds(43200));

  // A session token is percent-encoded ("/" becomes %2F) and placed between SignedHeaders and
  // Signature.
  auto with_session = presign_bedrock_token(keys(std::nullopt, "tok/en"), Region::us_east_1(), TimeSpan{60, 0}, kNow);
  ASSERT_TRUE(with_session);
  EXPECT_NE(decoded(*with_session).find("&X-Amz-SignedHeaders=host&X-Amz-Security-Token=tok%2Fen&X-Amz-Signature="),
            std::string::npos);
  // One second later changes the signed date and so the token; the clock is an argument, not read
  // inside.
  auto later = presign_bedrock_token(keys(), Region::eu_west_1(), kTokenDuration, kNow + seconds(1));
  ASSERT_TRUE(later);
  EXPECT_NE(later->token, token->token);
}

TEST(BedrockToken, ExpiryCappedByCredentials) {
  // Credentials expiring 600 s from now cap the token at that instant instead of the 43200 s asked
  // for; unix_seconds clamps instants before the epoch to 0.
  auto capped = presign_bedrock_token(keys(kNow + seconds(600)), Region::us_east_1(), kTokenDuration, kNow);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->expires_at, kNow + seconds(600));
  EXPECT_EQ(unix_seconds(capped->expires_at), 1'790'000'600.0);
  EXPECT_EQ(unix_seconds(SystemTime(seconds(-5))), 0.0);
}

TEST(BedrockToken, Refusals) {
  const std::string range = "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); ";
  struct Case {
    aws::Credentials credentials;
    Region region;
    TimeSpan lifetime;
    std::string message_start;
  };
  // The message shows whole seconds but the check uses the full span: 43200.5 s is refused though
  // reported as 43200, and 0.5 s is refused as 0. Credentials expiring exactly now count as
  // expired, like those one second past, and a region name holding "/" is refused.
  const Case cases[] = {
      {keys(), Region::us_east_1(), TimeSpan{43200, 500'000'000}, range + "43200 seconds was asked for."},
      {keys(), Region::us_east_1(), TimeSpan{0, 500'000'000}, range + "0 seconds was asked for."},
      {keys(), Region::us_east_1(), TimeSpan{}, range + "0 seconds was asked for."},
      {keys(kNow - seconds(1)), Region::us_east_1(), kTokenDuration,
       "AWS signing credentials have expired; obtain a fresh session"},
      {keys(kNow), Region::us_east_1(), kTokenDuration, "AWS signing credentials have expired"},
      {keys(), unlisted_region("evil.example.com/x"), kTokenDuration, "the region name \"evil.example.com/x\""},
  };
  for (const Case& c : cases) {
    auto refused = presign_bedrock_token(c.credentials, c.region, c.lifetime, kNow);
    ASSERT_FALSE(refused) << c.message_start;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
    EXPECT_TRUE(refused.error().message.starts_with(c.message_start)) << refused.error().message;
    // No refusal message may echo the secret key.
    EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
  }
  // Both ends of the range, 1 s and 43200 s, are accepted.
  EXPECT_TRUE(presign_bedrock_token(keys(), Region::us_east_1(), TimeSpan{1, 0}, kNow));
  EXPECT_TRUE(presign_bedrock_token(keys(), Region::us_east_1(), kTokenDuration, kNow));
}

TEST(BedrockToken, LifetimeDefault) {
  EXPECT_EQ(*token_ttl_or_default(std::nullopt), kTokenDuration);
  // Seconds split into whole seconds plus nanoseconds, so 1.5 becomes {1, 500000000}; negative and
  // NaN inputs are refused.
  EXPECT_EQ(*token_ttl_or_default(1.5), (TimeSpan{1, 500'000'000}));
  EXPECT_FALSE(token_ttl_or_default(-1.0));
  EXPECT_FALSE(token_ttl_or_default(std::nan("")));
}

}  // namespace
}  // namespace zz::agents
