/*
 * Checks the wire helpers in aws::detail: parsing and formatting of ISO 8601 timestamps, taking
 * the first text of each XML element from an STS-style response, and building Credentials from a
 * JSON body, with error text that names the source.
 */
#include "platform/aws/wire.hpp"

#include <gtest/gtest.h>

namespace zz::aws::detail {
namespace {

TEST(Timestamp, ReadsTheFormsCredentialSourcesWrite) {
  auto base = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(parse_timestamp("2026-01-02T03:04:05Z"), base);
  // Fractions are dropped, a +01:00 offset is taken back to UTC, and a UTC suffix is read like Z,
  // so all four forms give the same instant.
  EXPECT_EQ(parse_timestamp("2026-01-02T03:04:05.123Z"), base);
  EXPECT_EQ(parse_timestamp("2026-01-02T04:04:05+01:00"), base);
  EXPECT_EQ(parse_timestamp("2026-01-02T03:04:05UTC"), base);
  // A date alone, month 13 and a time with no zone are all refused.
  for (const char* bad : {"", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "yesterday"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
  EXPECT_EQ(format_timestamp(base), "2026-01-02T03:04:05Z");
}

TEST(Xml, FirstTextOfEachElement) {
  auto texts = xml_first_texts(
      "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials>"
      "<AccessKeyId> ASIA </AccessKeyId><SessionToken>a&amp;b</SessionToken></Credentials></AssumeRoleResult>"
      "<AccessKeyId>second</AccessKeyId></AssumeRoleResponse>");
  ASSERT_TRUE(texts);
  // Only the first AccessKeyId counts, not the later "second". The text is trimmed of surrounding
  // spaces, and entities are decoded.
  EXPECT_EQ(texts->at("AccessKeyId"), "ASIA");
  EXPECT_EQ(texts->at("SessionToken"), "a&b");
  // Mismatched tags make the whole parse fail, not just one element.
  EXPECT_FALSE(xml_first_texts("<a><b></a>"));
}

TEST(JsonCredentials, NeedBothKeysAndAReadableExpiry) {
  auto good = credentials_from_json(R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2026-01-02T03:04:05Z"})", "x");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->session_token.value_or(""), "T");
  // The second argument names the source at the start of every error message.
  EXPECT_EQ(credentials_from_json("[]", "the endpoint").error().text, "the endpoint answered something that is not a JSON object");
  EXPECT_EQ(credentials_from_json(R"({"SecretAccessKey":"S"})", "x").error().text, "x answered no AccessKeyId");
  EXPECT_EQ(credentials_from_json(R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})", "x").error().text,
            "x answered an unreadable Expiration \"soon\"");
}

}  // namespace
}  // namespace zz::aws::detail
