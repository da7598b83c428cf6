/*
 * Checks how parse_url takes an absolute URL apart into a host, a port, a request target and a
 * Host header value, and how it refuses a URL that cannot be sent. Each refusal is an InvalidUrl
 * error whose text quotes the input and names the reason. Each table row runs through the same
 * asserts, and every failure prints the URL that caused it.
 */
#include "platform/net/url.hpp"

#include <gtest/gtest.h>

namespace zz::net {
namespace {

// One accepted URL and what parse_url must make of it: host, port, target and the value
// host_header() returns.
struct UrlCase {
  const char* text;
  const char* host;
  unsigned port;
  const char* target;
  const char* host_header;
};

// The rows show the rules. The host is lowercased, and a missing port takes the scheme's default
// (443 for https). A missing path becomes "/", and the fragment is dropped from the target.
// host_header leaves out a default port but keeps any other, writing an IPv6 literal as "[::1]:9".
TEST(ParseUrl, TakesApartAbsoluteUrls) {
  const UrlCase cases[] = {
      {"https://Lambda.us-east-1.Amazonaws.com", "lambda.us-east-1.amazonaws.com", 443, "/", "lambda.us-east-1.amazonaws.com"},
      {"https://h:443/a%20b/c?x=1&y=2", "h", 443, "/a%20b/c?x=1&y=2", "h"},
      {"http://127.0.0.1:8080/p#frag", "127.0.0.1", 8080, "/p", "127.0.0.1:8080"},
      {"http://[::1]:9/x", "::1", 9, "/x", "[::1]:9"},
      {"http://h:80", "h", 80, "/", "h"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    // ASSERT leaves the whole test at the first row that fails to parse, since the lines after it
    // read url-> and need a value.
    ASSERT_TRUE(url) << c.text << ": " << url.error().text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->host_header(), c.host_header) << c.text;
  }
}

TEST(ParseUrl, RefusesWhatCannotBeSent) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://h/x", "invalid URL \"ftp://h/x\": the scheme must be http or https"},
      {"https://user:pw@h/", "invalid URL \"https://user:pw@h/\": user info is not allowed"},
      {"https:///path", "invalid URL \"https:///path\": it has no host"},
      {"https://h:0/", "invalid URL \"https://h:0/\": invalid port"},
      {"https://h:99999/", "invalid URL \"https://h:99999/\": invalid port"},
  };
  for (const auto& [text, message] : cases) {
    auto url = parse_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().kind, NetErrorKind::InvalidUrl);
    EXPECT_EQ(url.error().text, message);
  }
  // These two carry no fixed message: text with no scheme at all, and a path with an unescaped
  // space.
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url("https://h/a b"));
}

TEST(ParseUrl, SplitsPathAndQuery) {
  auto url = parse_url("https://h/a/b?c=d");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "c=d");
  // Unlike host_header, origin keeps the port even when it is the scheme's default.
  EXPECT_EQ(url->origin(), "https://h:443");
}

}  // namespace
}  // namespace zz::net
