#include "platform/net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace zz::net;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(HttpsProxy, ReadsTheCurlVariables) {
  auto none = https_proxy_from(env_of({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", ""}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto upper = https_proxy_from(env_of({{"HTTPS_PROXY", "http://Proxy.Example:3128/"}, {"NO_PROXY", "a,b"}}));
  ASSERT_TRUE(upper && *upper);
  EXPECT_EQ((*upper)->proxy.host, "proxy.example");
  EXPECT_EQ((*upper)->proxy.port, 3128);
  EXPECT_EQ((*upper)->no_proxy, "a,b");
  EXPECT_FALSE((*upper)->authorization);

  // The lowercase spelling wins, as with curl; no scheme means http; no port means 1080.
  auto lower = https_proxy_from(env_of({{"HTTPS_PROXY", "http://ignored:1"}, {"https_proxy", "[::1]"},
                                        {"no_proxy", "c"}, {"NO_PROXY", "d"}}));
  ASSERT_TRUE(lower && *lower);
  EXPECT_EQ((*lower)->proxy.host, "::1");
  EXPECT_EQ((*lower)->proxy.port, 1080);
  EXPECT_EQ((*lower)->no_proxy, "c");

  auto user = https_proxy_from(env_of({{"HTTPS_PROXY", "http://al%40ice:p%3Ass@127.0.0.1:8080"}}));
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->authorization, "Basic YWxAaWNlOnA6c3M=");  // "al@ice:p:ss"
}

TEST(HttpsProxy, RefusesWhatItCannotUse) {
  for (const char* bad : {"https://proxy:443", "socks5://proxy:1080", "http://proxy:99999", "http://"}) {
    auto got = https_proxy_from(env_of({{"HTTPS_PROXY", bad}}));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, NetErrorKind::InvalidUrl) << bad;
  }
}

TEST(NoProxy, HostsDomainsAndTheWildcard) {
  const struct {
    const char* no_proxy;
    const char* host;
    bool bypass;
  } cases[] = {
      {"", "github.com", false},
      {"*", "github.com", true},
      {"github.com", "github.com", true},
      {"github.com", "api.github.com", true},
      {".github.com", "api.github.com", true},
      {".github.com", "github.com", true},
      {"hub.com", "github.com", false},
      {"example.org, GitHub.com:443", "github.com", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]:443,::2", "::1", true},
      {"::2", "::1", false},
      {" , ,", "github.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypass) << c.no_proxy << " / " << c.host;
}
