/*
 * Checks HttpDaemonTransport against a local test server, starting with how a daemon base URL is
 * normalised. Answers, redirects included, come back unfollowed with lower-case headers, and body
 * caps depend on the status and on any declared length. Idle bodies, stalled heads and refused
 * connections each fail in their own way, and streaming sends keep to a silence limit instead of
 * the request timeout. Most tests build a transport to a server scripted with a Reply and drive
 * one send to completion through run.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "components/edges/session/http_daemon_transport.hpp"
#include "platform/runtime/block_on.hpp"
#include "test_server.hpp"

namespace zz::session {
namespace {

using zz::testing::Reply;
using zz::testing::TestServer;
using namespace std::chrono_literals;

// Blocks until the awaitable finishes and hands back its value, so tests read like plain calls.
template <class T>
T run(boost::asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

std::shared_ptr<HttpDaemonTransport> transport_to(const TestServer& server, TimeSpan timeout = TimeSpan::from_secs(10),
                                                  DaemonBodyCaps caps = {}) {
  // The extra "//" shows that trailing slashes are dropped before paths are joined, since the
  // server still sees "/v1/x" below.
  auto built = HttpDaemonTransport::create(server.base_url() + "//", timeout, net::TlsConfig{}, caps);
  EXPECT_TRUE(built);
  return *built;
}

// A GET for path with no headers, body or timeout of its own.
DaemonRequest get(std::string path) {
  DaemonRequest r;
  r.method = "GET";
  r.path = std::move(path);
  return r;
}

TEST(DaemonBaseUrl, AddsHttpsUnlessASchemeIsGivenAndDropsTrailingSlashes) {
  EXPECT_EQ(daemon_base_url("vm.example"), "https://vm.example");
  EXPECT_EQ(daemon_base_url("vm.example///"), "https://vm.example");
  EXPECT_EQ(daemon_base_url("http://127.0.0.1:9000/"), "http://127.0.0.1:9000");
  EXPECT_EQ(daemon_base_url("https://vm.example"), "https://vm.example");
}

// A 302 is returned as the answer, not followed. Header names come back lower-cased, and of the
// two X-Twice values the later one, b, is kept. The request's target and Authorization header
// reach the server.
TEST(HttpDaemonTransport, ReturnsRedirectsAsAnswersWithLowerCaseHeadersKeepingTheLastValue) {
  TestServer server([](const auto&) {
    return Reply().with_status(302).with_header("Location", "/elsewhere").with_header("X-Twice", "a").with_header("X-Twice", "b");
  });
  DaemonRequest r = get("/v1/x");
  r.headers = {{"Authorization", "Bearer t"}, {"X-aws-proxy-port", "9000"}};
  auto answer = run(transport_to(server)->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.at("location"), "/elsewhere");
  EXPECT_EQ(answer->headers.at("x-twice"), "b");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/x");
  EXPECT_EQ(*seen[0].headers.find("authorization"), "Bearer t");
}

// The bodies are chunked so no length is declared. With caps {1000, 500}, a 200 is held to 1000
// and the error statuses tried to 500, and a body of exactly the cap passes. Overflows fail as
// Protocol errors of wire kind TooLarge.
TEST(HttpDaemonTransport, CapsBodiesByStatusAndAcceptsExactlyTheCap) {
  struct Case {
    unsigned status;
    std::size_t size;
    bool ok;
    std::size_t cap;
  };
  const Case cases[] = {{200, 1000, true, 1000}, {200, 1001, false, 1000}, {404, 500, true, 500}, {500, 501, false, 500}};
  for (const Case& c : cases) {
    TestServer server([&c](const auto&) { return Reply().with_status(c.status).with_body(std::string(c.size, 'z')).with_chunked(); });
    auto answer = run(transport_to(server, TimeSpan::from_secs(10), DaemonBodyCaps{1000, 500})->send(get("/v1/big")));
    ASSERT_EQ(answer.has_value(), c.ok) << c.status << " " << c.size;
    if (c.ok) {
      EXPECT_EQ(answer->body.size(), c.size);
    } else {
      EXPECT_EQ(answer.error().kind, ErrorKind::Protocol);
      EXPECT_EQ(answer.error().wire_kind, WireKind::TooLarge);
      EXPECT_EQ(answer.error().message, "GET /v1/big response exceeds " + std::to_string(c.cap) + " bytes");
    }
  }
}

// The default cap for a success is 536870912 bytes, so a declared 600000000 fails on the head
// alone; the server sends no body at all.
TEST(HttpDaemonTransport, RefusesADeclaredLengthAboveTheCapWithoutReadingIt) {
  TestServer server([](const auto&) {
    return Reply().with_raw("HTTP/1.1 200 OK\r\nContent-Length: 600000000\r\n\r\n");
  });
  auto answer = run(transport_to(server)->send(get("/v1/huge")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().wire_kind, WireKind::TooLarge);
  EXPECT_EQ(answer.error().message, "GET /v1/huge response exceeds 536870912 bytes");

  // The default cap for an error status is 65536 bytes, which a 70000-byte body exceeds.
  TestServer errors([](const auto&) { return Reply().with_status(500).with_body(std::string(70'000, 'e')); });
  auto error_answer = run(transport_to(errors)->send(get("/v1/err")));
  ASSERT_FALSE(error_answer);
  EXPECT_EQ(error_answer.error().message, "GET /v1/err response exceeds 65536 bytes");
}

// The transport's 300 ms timeout bounds a pause in the body even though the request allows 10 s
// overall. A body held back 1.5 s therefore fails as a Retryable idle-body error.
TEST(HttpDaemonTransport, ABodyGoneIdleFailsAsSuchAndAStalledHeadAtTheDeadline) {
  TestServer idle([](const auto&) { return Reply().with_body("late").with_body_delay(1500ms); });
  DaemonRequest r = get("/v1/idle");
  r.timeout = TimeSpan::from_secs(10);  // the exchange may last; the body may not pause
  auto answer = run(transport_to(idle, TimeSpan::from_millis(300))->send(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(answer.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(answer.error().message, "response body went idle");

  // This request sets no timeout of its own, so the transport's 300 ms bounds the exchange. A head
  // delayed 1.5 s fails with the request-timeout message and no underlying source error.
  TestServer stalled([](const auto&) { return Reply().with_delay(1500ms); });
  auto head = run(transport_to(stalled, TimeSpan::from_millis(300))->send(get("/v1/stall")));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().wire_kind, WireKind::Transport);
  // The transport keeps the request's deadline for the road, and a lapse reads as the road's own.
  EXPECT_EQ(head.error().message, "GET /v1/stall exceeded its request timeout (including proxy authentication)");
  EXPECT_EQ(head.error().source, nullptr);
}

// The server is destroyed at the end of the block, so its port is closed when the request is sent.
// The failure is Retryable, names the method and path, and keeps the underlying error as its
// source.
TEST(HttpDaemonTransport, ARefusedConnectionIsAWireError) {
  std::string base;
  {
    TestServer gone([](const auto&) { return Reply(); });
    base = gone.base_url();
  }
  auto t = HttpDaemonTransport::create(base, TimeSpan::from_secs(2), net::TlsConfig{});
  ASSERT_TRUE(t);
  auto answer = run((*t)->send(get("/v1/health")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Retryable);
  EXPECT_TRUE(answer.error().message.starts_with("GET /v1/health failed on the wire: ")) << answer.error().message;
  EXPECT_NE(answer.error().source, nullptr);
}

// The transport timeout is 200 ms but the stream's silence limit is 3 s, so a body paused 600 ms
// still arrives. Reading through a 3-byte buffer until a zero-length read collects all of it.
TEST(HttpDaemonTransport, AStreamOutlivesTheRequestTimeoutButNotItsSilenceLimit) {
  TestServer slow([](const auto&) { return Reply().with_body("data").with_body_delay(600ms).with_chunked(); });
  auto t = transport_to(slow, TimeSpan::from_millis(200));
  auto answer = run(t->send_streaming(get("/v1/stream"), TimeSpan::from_secs(3)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  std::string got;
  for (;;) {
    char room[3];
    auto read = run(answer->chunks->read_some(room));
    ASSERT_TRUE(read) << read.error().message;
    if (*read == 0) break;
    got.append(room, *read);
  }
  EXPECT_EQ(got, "data");

  // Here the silence limit is 300 ms and the body waits 2 s, so the first read fails. The message
  // gives the limit in whole seconds, so 300 ms reads as "0s".
  TestServer silent([](const auto&) { return Reply().with_body("data").with_body_delay(2000ms); });
  auto stream = run(transport_to(silent)->send_streaming(get("/v1/quiet"), TimeSpan::from_millis(300)));
  ASSERT_TRUE(stream);
  char room[16];
  auto first = run(stream->chunks->read_some(room));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "GET /v1/quiet went silent for 0s, longer than the keepalive interval, so the connection is treated as dead");
  // After that failure the stream reads as ended and returns 0.
  auto after = run(stream->chunks->read_some(room));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

// For streams the silence limit also bounds the wait for the head: a 1 s limit against a 2 s delay
// must fail in under 1.9 s, well before the reply.
TEST(HttpDaemonTransport, AStreamsHeadMustArriveWithinTheSilenceLimit) {
  TestServer stalled([](const auto&) { return Reply().with_delay(2000ms); });
  // Made before the clock starts: loading the trust store alone can take seconds under a sanitizer.
  auto transport = transport_to(stalled);
  const auto start = std::chrono::steady_clock::now();
  auto answer = run(transport->send_streaming(get("/v1/s"), TimeSpan::from_secs(1)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(answer.error().message,
            "GET /v1/s went silent for 1s, longer than the keepalive interval, so the connection is treated as dead");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

// On a streaming send an error status is read whole into body, and chunks then reads as already
// ended.
TEST(HttpDaemonTransport, AStreamedErrorComesWithItsBodyAndAnEndedStream) {
  TestServer refused([](const auto&) { return Reply().with_status(404).with_body("no such exec"); });
  auto answer = run(transport_to(refused)->send_streaming(get("/v1/exec/x/stream"), TimeSpan::from_secs(5)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "no such exec");
  char room[16];
  auto end = run(answer->chunks->read_some(room));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

}  // namespace
}  // namespace zz::session
