/*
 * Tests the proxy auth token cache of a proxied daemon session, using the fake daemon rig. One
 * mint serves concurrent first requests, and a token is reused up to its refresh age, then
 * reminted after it. Invalidation drops the token, each mint covers every port asked for so far,
 * and mint failures keep their cause. Clones of a session share one cache and one mint count, so a
 * mint through either handle is seen by both.
 */
#include <gtest/gtest.h>

#include "components/app/session/proxy_tokens.hpp"
#include "components/app/session/request_road.hpp"
#include "fake_daemon.hpp"
#include "platform/runtime/task.hpp"

namespace zz::session {
namespace {

using namespace testing;
using Ports = std::vector<std::uint16_t>;

// Eight requests start together while the backend takes 100 ms to mint. All must succeed on a
// single mint that covers only the session's port 9000, so the later callers wait on the first
// mint instead of starting their own.
TEST(ProxyTokens, ConcurrentFirstRequestsMintOnce) {
  Rig rig;
  rig.backend->delay = std::chrono::milliseconds(100);
  DaemonSession session = rig.session();
  std::vector<rt::JoinHandle<Result<DaemonResponse>>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt::spawn(send_daemon_request(session, daemon_request_new("GET", "/v1/procs"))));
  for (auto& t : tasks) EXPECT_TRUE(run(t.join()).value());
  EXPECT_EQ(rig.backend->minted_ports(), (std::vector<Ports>{{9000}}));
  EXPECT_EQ(session.proxy_mint_count(), 1u);
}

// The first mint happens at 100 s. At 1900 s the token is exactly 1800 s old and is still reused;
// just past 1900 s it is replaced by tok-2.
TEST(ProxyTokens, ReusedAtExactlyTheRefreshAgeAndMintedAfterIt) {
  Rig rig;
  DaemonSession session = rig.session();
  // The clone reads through the same cache, so its mint count sees the mint made via session.
  DaemonSession clone = session;
  auto cache = session.proxy();
  rig.clock->set(TimeSpan::from_secs(100));
  ASSERT_TRUE(run(proxy_token_for_port(cache, 9000)));
  rig.clock->set(TimeSpan::from_secs(1900));
  EXPECT_EQ((*run(proxy_token_for_port(clone.proxy(), 9000)))["X-aws-proxy-auth"], "tok-1");
  EXPECT_EQ(clone.proxy_mint_count(), 1u);
  rig.clock->set(TimeSpan{1900, 1});
  EXPECT_EQ((*run(proxy_token_for_port(cache, 9000)))["X-aws-proxy-auth"], "tok-2");
  EXPECT_EQ(session.proxy_mint_count(), 2u);
  // A clock reading before the mint counts as no age at all.
  rig.clock->set(TimeSpan::from_secs(5));
  EXPECT_TRUE(cache->cached(9000).has_value());
}

// Invalidation empties the cache but does not reset the mint count, which stays at 1 until the
// next successful mint.
TEST(ProxyTokens, InvalidationForcesAMintAndKeepsTheCount) {
  Rig rig;
  DaemonSession session = rig.session();
  ASSERT_TRUE(run(proxy_token_for_port(session.proxy(), 9000)));
  session.proxy()->invalidate();
  EXPECT_EQ(session.proxy_mint_count(), 1u);
  EXPECT_FALSE(session.proxy()->cached(9000));
  EXPECT_EQ((*run(proxy_token_for_port(session.proxy(), 9000)))["X-aws-proxy-auth"], "tok-2");
  // After an invalidation the port set starts over.
  EXPECT_EQ(rig.backend->minted_ports(), (std::vector<Ports>{{9000}, {9000}}));
}

// Asking headers for 8080 mints tok-1 over 8080 plus the session's port 9000, and a later daemon
// request on 9000 reuses it. Subprotocols for the new port 3000 force a second mint over all three
// ports, which gives tok-2.
TEST(ProxyTokens, ThePortSetGrowsAndConnectHeadersNameTheRequestedPort) {
  Rig rig;
  DaemonSession session = rig.session();
  auto headers = run(proxy_connect_headers(session, 8080));
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"X-aws-proxy-auth", "tok-1"}, {"X-aws-proxy-port", "8080"}}));
  ASSERT_TRUE(run(send_daemon_request(session, daemon_request_new("GET", "/v1/procs"))));
  EXPECT_EQ(header(rig.transport->sent()[0], "X-aws-proxy-port"), "9000");
  auto subprotocols = run(proxy_connect_subprotocols(session, 3000));
  ASSERT_TRUE(subprotocols && *subprotocols);
  EXPECT_EQ(**subprotocols, (std::vector<std::string>{"lambda-zizorirs", "lambda-vuzevoro.authentication.tok-2",
                                                       "lambda-vuzevoro.port.3000"}));
  EXPECT_EQ(rig.backend->minted_ports(), (std::vector<Ports>{{8080, 9000}, {3000, 8080, 9000}}));
}

TEST(ProxyTokens, ADirectSessionHasNoHeadersAndNoSubprotocols) {
  Rig rig;
  DaemonSession session = rig.session(false);
  EXPECT_TRUE(run(proxy_connect_headers(session, 8080))->empty());
  EXPECT_FALSE(run(proxy_connect_subprotocols(session, 8080))->has_value());
  EXPECT_TRUE(rig.backend->minted_ports().empty());
}

// A credential refusal and a retryable failure both keep their kind and a source error, and the
// message lists every port of the attempted mint. Only the retryable one is tagged with the
// AuthTokenMint wire kind, and a failed mint leaves the count at 0.
TEST(ProxyTokens, MintFailuresNameThePortsAndKeepTheirCause) {
  struct Case {
    ErrorKind backend_kind;
    ErrorKind kind;
    std::optional<WireKind> wire;
    std::string tail;
  };
  const Case cases[] = {
      {ErrorKind::Credentials, ErrorKind::Credentials, std::nullopt,
       "; the identity was refused, so the identical request fails the same way until the credential is fixed"},
      {ErrorKind::Retryable, ErrorKind::Retryable, WireKind::AuthTokenMint,
       "; minting is inside the request path, so the identical request may succeed"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.backend->failure = std::make_pair(c.backend_kind, std::string("throttled or refused"));
    DaemonSession session = rig.session();
    auto headers = run(proxy_connect_headers(session, 8080));
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().kind, c.kind);
    EXPECT_EQ(headers.error().wire_kind, c.wire);
    EXPECT_EQ(headers.error().message, "could not mint a proxy auth token for port(s) [8080, 9000]: throttled or refused" + c.tail);
    ASSERT_NE(headers.error().source, nullptr);
    EXPECT_EQ(session.proxy_mint_count(), 0u);
  }
}

// The auth key is matched regardless of case. A token map without it is rejected with an
// AuthTokenMint error that lists the keys it did carry, and such a mint through the session is
// neither counted nor cached.
TEST(ProxyTokens, TheAuthKeyIsFoundInAnyCaseAndItsAbsenceIsNamed) {
  EXPECT_EQ(*proxy_auth_header(ProxyToken{{"x-AWS-proxy-AUTH", "t"}}), "t");
  auto missing = proxy_auth_header(ProxyToken{{"X-aws-proxy-port", "9000"}, {"token", "t"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().wire_kind, WireKind::AuthTokenMint);
  EXPECT_EQ(missing.error().message,
            "the minted authToken map has no X-aws-proxy-auth key (it carries [\"X-aws-proxy-port\", \"token\"]); the "
            "response is a header map, not a token string; see \"Authenticating requests to a ZizorIR endpoint\" in "
            "the Lambda VuzevORo developer guide");

  Rig rig;
  rig.backend->token = ProxyToken{{"token", "t"}};
  DaemonSession session = rig.session();
  auto sent = run(send_daemon_request(session, daemon_request_new("GET", "/v1/procs")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().wire_kind, WireKind::AuthTokenMint);
  EXPECT_EQ(session.proxy_mint_count(), 0u);
  EXPECT_FALSE(session.proxy()->cached(9000));
}

// The mint takes 2000 ms but the session's request timeout is 200 ms, so the headers call fails as
// a retryable transport error.
TEST(ProxyTokens, ConnectHeadersGiveUpAtTheRequestTimeout) {
  Rig rig;
  rig.backend->delay = std::chrono::milliseconds(2000);
  DaemonSession session = rig.session(true, 9000, TimeSpan::from_millis(200));
  auto headers = run(proxy_connect_headers(session, 8080));
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(headers.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(headers.error().message, "proxy authentication request timed out");
}

}  // namespace
}  // namespace zz::session
