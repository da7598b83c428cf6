/*
 * Tests the daemon request road: how check_daemon_status turns a status into an error kind and
 * wire kind with a trimmed quote of the body, and which headers send_daemon_request adds for
 * proxied and direct sessions. It also tests how request deadlines cover proxy token minting and
 * how wait_until_bootstrapped polls the health endpoint. Each test builds a Rig from the fake
 * daemon and inspects what its fake transport recorded as sent. Clones of a session share its
 * endpoint, so replacing it on one handle redirects the others.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "components/app/session/health.hpp"
#include "components/app/session/request_road.hpp"
#include "fake_daemon.hpp"
#include "platform/runtime/task.hpp"

namespace zz::session::road_test {
namespace {

using namespace testing;

// Builds a response with the given status and body, no headers and no body stream.
DaemonResponse answer(std::uint16_t status, std::string body) { return DaemonResponse{status, {}, std::move(body), nullptr}; }

TEST(DaemonStatus, MapsEachStatusToItsKinds) {
  struct Case {
    std::uint16_t status;
    std::optional<WireKind> wire;
    ErrorKind kind;
  };
  // Any 2xx passes, and 503 and 507 have their own wire kinds. The rest of 500 to 599 are
  // retryable server errors. Any status without its own entry, such as 302, 402 or 199, has no
  // wire kind and counts as a protocol error.
  const Case cases[] = {
      {400, WireKind::ProtocolError, ErrorKind::Protocol},     {401, WireKind::Unauthorized, ErrorKind::Credentials},
      {404, WireKind::NotFound, ErrorKind::Protocol},          {408, WireKind::RequestTimeout, ErrorKind::Retryable},
      {409, WireKind::Conflict, ErrorKind::Protocol},          {410, WireKind::StdinClosed, ErrorKind::Protocol},
      {413, WireKind::TooLarge, ErrorKind::Protocol},          {503, WireKind::NotBootstrapped, ErrorKind::Retryable},
      {507, WireKind::InsufficientStorage, ErrorKind::Platform}, {500, WireKind::ServerError, ErrorKind::Retryable},
      {599, WireKind::ServerError, ErrorKind::Retryable},      {300, std::nullopt, ErrorKind::Protocol},
      {302, std::nullopt, ErrorKind::Protocol},                {402, std::nullopt, ErrorKind::Protocol},
      {499, std::nullopt, ErrorKind::Protocol},                {199, std::nullopt, ErrorKind::Protocol},
  };
  for (const Case& c : cases) {
    // The message is always method, path, arrow and status, then the body after a colon, and no
    // source error is attached.
    auto checked = check_daemon_status(answer(c.status, "nope"), "GET", "/v1/x");
    ASSERT_FALSE(checked) << c.status;
    EXPECT_EQ(checked.error().kind, c.kind) << c.status;
    EXPECT_EQ(checked.error().wire_kind, c.wire) << c.status;
    EXPECT_EQ(checked.error().message, "GET /v1/x -> " + std::to_string(c.status) + ": nope");
    EXPECT_EQ(checked.error().source, nullptr);
  }
  EXPECT_TRUE(check_daemon_status(answer(200, ""), "GET", "/v1/x"));
  EXPECT_TRUE(check_daemon_status(answer(299, ""), "GET", "/v1/x"));
}

// The body is trimmed of surrounding whitespace and cut to 512 bytes. A body that trims to nothing
// drops the colon altogether, and a cut inside a multi-byte character replaces that partial
// character rather than leaving a broken byte.
TEST(DaemonStatus, QuotesAtMost512BytesOfTheBodyTrimmedAndRepaired) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string long_body = std::string(600, 'a');
  // "é" is two bytes: the 512-byte cut splits the one that starts at byte 511.
  const std::string cut = std::string(511, 'b') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {long_body, "POST /v1/p -> 500: " + std::string(512, 'a')},
      {" \n\t ", "POST /v1/p -> 500"},
      {"", "POST /v1/p -> 500"},
      {"  padded \n", "POST /v1/p -> 500: padded"},
      {cut, "POST /v1/p -> 500: " + std::string(511, 'b') + "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto checked = check_daemon_status(answer(500, c.body), "POST", "/v1/p");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// The health request is marked to go without the agent token, so it carries the proxy token and
// port but neither Authorization nor the marker header itself. The following ordinary request
// carries the bearer and reuses tok-1, so one mint serves both.
TEST(RequestRoad, HealthCarriesProxyHeadersButNoBearerAndTheMarkerNeverLeaves) {
  Rig rig;
  DaemonSession session = rig.session();
  auto health = run(send_daemon_request(session, without_agent_token(daemon_request_new("GET", "/v1/health"))));
  ASSERT_TRUE(health) << health.error().message;
  auto procs = run(send_daemon_request(session, daemon_request_new("GET", "/v1/procs")));
  ASSERT_TRUE(procs);

  auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header(sent[0], "X-aws-proxy-auth"), "tok-1");
  EXPECT_EQ(header(sent[0], "X-aws-proxy-port"), "9000");
  EXPECT_EQ(header(sent[0], "Authorization"), "<absent>");
  EXPECT_EQ(header(sent[0], std::string(kTokenIntentHeader)), "<absent>");
  EXPECT_EQ(header(sent[1], "Authorization"), "Bearer agent-secret");
  EXPECT_EQ(header(sent[1], "X-aws-proxy-auth"), "tok-1");
  // The session's endpoint and timeout travel with every request.
  EXPECT_EQ(sent[1].endpoint, "vm.example");
  EXPECT_EQ(sent[1].timeout->secs, 60u);
  EXPECT_EQ(session.proxy_mint_count(), 1u);
}

// A direct session puts Authorization first and the caller's own headers after it. It never mints
// and reports no mint count at all rather than zero.
TEST(RequestRoad, ADirectSessionSendsOnlyTheBearerAndKeepsTheCallersHeadersAfterIt) {
  Rig rig;
  DaemonSession session = rig.session(false);
  DaemonRequest request = daemon_request_new("POST", "/v1/x");
  request.headers.emplace_back("content-type", "application/json");
  ASSERT_TRUE(run(send_daemon_request(session, std::move(request))));
  auto sent = rig.transport->sent();
  ASSERT_EQ(sent[0].headers.size(), 2u);
  EXPECT_EQ(sent[0].headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer agent-secret"}));
  EXPECT_EQ(sent[0].headers[1].first, "content-type");
  EXPECT_EQ(session.proxy_mint_count(), std::nullopt);
  EXPECT_TRUE(rig.backend->minted_ports().empty());
}

TEST(RequestRoad, AFollowingResumeMovesEveryCloneToTheNewEndpoint) {
  Rig rig;
  DaemonSession session = rig.session(false);
  DaemonSession clone = session;
  // The endpoint lives in state the clone shares, so the clone's next request goes to vm2.example
  // without being told.
  session.replace_endpoint("vm2.example");
  ASSERT_TRUE(run(send_daemon_request(clone, daemon_request_new("GET", "/v1/procs"))));
  EXPECT_EQ(rig.transport->sent()[0].endpoint, "vm2.example");
  EXPECT_EQ(clone.endpoint(), "vm2.example");
}

// The first request starts a mint that takes 3000 ms, and the second waits behind it yet fails at
// its own 400 ms deadline, well under 2000 ms. The first also times out, so nothing ever reaches
// the transport.
TEST(RequestRoad, AMintHeldBehindASlowOneFailsAtTheRequestsOwnDeadline) {
  Rig rig;
  rig.backend->delay = std::chrono::milliseconds(3000);
  DaemonSession session = rig.session(true, 9000, TimeSpan::from_millis(400));
  auto slow = rt::spawn(send_daemon_request(session, daemon_request_new("GET", "/v1/procs")));
  const auto start = std::chrono::steady_clock::now();
  auto waiting = run(send_daemon_request(session, daemon_request_new("GET", "/v1/other")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(waiting.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(waiting.error().message, "GET /v1/other exceeded its request timeout (including proxy authentication)");
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  auto first = run(slow.join());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value().error().message,
            "GET /v1/procs exceeded its request timeout (including proxy authentication)");
  EXPECT_TRUE(rig.transport->sent().empty());
}

TEST(RequestRoad, ATimeoutOverrideLongerThanTheSessionsIsHonoured) {
  Rig rig;
  rig.transport->delay = std::chrono::milliseconds(700);
  DaemonSession session = rig.session(false, 9000, TimeSpan::from_millis(300));
  DaemonRequest request = daemon_request_new("GET", "/v1/slow");
  // A per-request timeout of 3 s outlasts the transport's 700 ms delay and is what the transport
  // is given. The same request without it is cut at the session's 300 ms.
  request.timeout = TimeSpan::from_secs(3);
  auto answer = run(send_daemon_request(session, std::move(request)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(rig.transport->sent()[0].timeout->secs, 3u);
  auto cut = run(send_daemon_request(session, daemon_request_new("GET", "/v1/slow")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().wire_kind, WireKind::Transport);
}

// A sink the fake transport never writes to.
class UnusedSink final : public BodySink {
 public:
  // Hands back an empty span; the fake transport never asks for room, so only the sink's presence
  // matters to the case.
  boost::asio::awaitable<Result<std::span<char>>> room_for(std::uint64_t) override { co_return std::span<char>(); }
};

// The road leaves the deadline to a transport that claims to keep it only when no mint and no
// caller's body sink could also wait. Then the 700 ms answer succeeds and the transport receives
// the session's 300 ms timeout; otherwise the road's own timer cuts the call at 300 ms.
TEST(RequestRoad, ATransportThatKeepsTheDeadlineIsLeftToItOnlyWhenNothingElseCanWait) {
  // The fake claims to keep the deadline but answers late, so a call that outlives the session's
  // 300 ms was left to the transport, and one cut at 300 ms raced the road's own timer.
  struct Case {
    const char* name;
    bool proxied;
    bool token_cached;
    bool with_sink;
    bool left_to_transport;
  };
  const Case cases[] = {
      {"direct", false, false, false, true},
      {"proxied, token cached", true, true, false, true},
      {"proxied, token to mint", true, false, false, false},
      {"a body sink of the caller's", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->keeps = true;
    DaemonSession session = rig.session(c.proxied, 9000, TimeSpan::from_millis(300));
    if (c.token_cached) {
      // A first request mints tok-1, so the slow call finds it cached.
      ASSERT_TRUE(run(send_daemon_request(session, daemon_request_new("GET", "/v1/procs"))));
    }
    rig.transport->delay = std::chrono::milliseconds(700);
    DaemonRequest request = daemon_request_new("GET", "/v1/slow");
    if (c.with_sink) request.body_sink = std::make_shared<UnusedSink>();
    auto answer = run(send_daemon_request(session, std::move(request)));
    if (c.left_to_transport) {
      ASSERT_TRUE(answer) << answer.error().message;
      // The request went with its headers and deadline as the road would send them.
      const DaemonRequest sent = rig.transport->sent().back();
      EXPECT_EQ(header(sent, "Authorization"), "Bearer agent-secret");
      EXPECT_EQ(header(sent, "X-aws-proxy-auth"), c.proxied ? "tok-1" : "<absent>");
      EXPECT_EQ(sent.timeout->to_chrono(), std::chrono::milliseconds(300));
      EXPECT_EQ(sent.endpoint, "vm.example");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "GET /v1/slow exceeded its request timeout (including proxy authentication)");
    }
  }
}

TEST(BootstrapWait, ProbesOnceAtZeroAndNamesTheLastRetryableError) {
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{503, {}, "booting", nullptr};
  });
  // A zero wait still sends one probe, and the Timeout error quotes the last retryable answer, the
  // 503.
  auto waited = run(wait_until_bootstrapped(rig.session(false), TimeSpan{}));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(waited.error().message, "the daemon was not bootstrapped within 0s (last error: GET /v1/health -> 503: booting)");
  EXPECT_EQ(rig.transport->sent().size(), 1u);
}

TEST(BootstrapWait, EndsAtOnceOnAFatalAnswerAndReturnsTheFirstBootstrappedOne) {
  int probes = 0;
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([&probes](const DaemonRequest&) -> Result<DaemonResponse> {
    ++probes;
    // A wire failure and a not-yet-bootstrapped answer are both retried; the third probe reports
    // bootstrapped and is returned.
    if (probes == 1) return fail(transport_error("GET /v1/health failed on the wire: refused"));
    if (probes == 2) return DaemonResponse{200, {}, R"({"version":"1","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})", nullptr};
    return DaemonResponse{200, {}, R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true})", nullptr};
  });
  auto ready = run(wait_until_bootstrapped(rig.session(false), TimeSpan::from_secs(30)));
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_TRUE(ready->bootstrapped);
  EXPECT_EQ(probes, 3);

  Rig refused;
  refused.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{401, {}, "", nullptr};
  });
  const auto start = std::chrono::steady_clock::now();
  // A 401 is fatal, so the wait ends with a Credentials error at once instead of polling for 30 s.
  auto denied = run(wait_until_bootstrapped(refused.session(false), TimeSpan::from_secs(30)));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::Credentials);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(BootstrapWait, NamesTheWholeSecondsOfAFractionalTimeout) {
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{200, {}, R"({"version":"1","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})", nullptr};
  });
  // A timeout of 1500 ms is named as 1s, whole seconds only.
  auto waited = run(wait_until_bootstrapped(rig.session(false), TimeSpan::from_millis(1500)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "the daemon was not bootstrapped within 1s");
  EXPECT_EQ(rig.transport->sent().size(), 2u);  // at once, then when the time left ran out
}

}  // namespace
}  // namespace zz::session::road_test
