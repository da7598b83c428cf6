/*
 * Runs the HTTP client against a local test server, with each client built on the fixture's I/O
 * threads and each request driven to completion there. The tests cover what is put on the wire,
 * reuse of kept connections and when it stops, requests running at once, and bodies read whole
 * under a byte cap or pulled piece by piece. They also cover the separate time limits: the request
 * deadline, the connect limit, the head limit and the per-read idle limit. Failures are checked by
 * error kind and, where given, by exact text. A last group checks that a 101 answer hands over its
 * socket with the bytes already read past the head.
 */
#include "platform/net/http_client.hpp"

#include <array>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io_threads.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::IoThreads;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;

// Every client and fetch in a test shares the io member's threads; a failed create is recorded by
// EXPECT_TRUE without ending the test.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(io.executor(), std::move(options));
    EXPECT_TRUE(c);
    return *c;
  }
  // Runs the client's coroutine on the I/O threads and waits for it; cap is the largest body
  // accepted, 1 << 20 = 1,048,576 bytes unless given.
  NetResult<FullResponse> fetch(const HttpClient& c, HttpRequest r, std::size_t cap = 1 << 20) {
    return io.run(c.fetch(std::move(r), cap));
  }
  IoThreads io;
};

// Headers and time limits stay at their defaults; only method, URL and body are set.
HttpRequest request(std::string method, std::string url, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}
HttpRequest get(std::string url) { return request("GET", std::move(url)); }

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  TestServer server([](const ReceivedRequest& r) {
    return Reply().with_status(201).with_header("x-amzn-errortype", "Thing").with_body("echo:" + r.body);
  });
  auto c = client();
  // The target holds a percent-encoded slash, and the body is the seven bytes {"a":1}.
  HttpRequest r = request("PATCH", server.base_url() + "/v1/a%2Fb?q=1", "{\"a\":1}");
  r.headers.add("content-type", "application/json");
  auto res = fetch(c, r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 201u);
  EXPECT_EQ(res->body, "echo:{\"a\":1}");
  // Header lookup ignores case: the reply set x-amzn-errortype and the lookup spells it
  // X-Amzn-ErrorType.
  EXPECT_EQ(res->headers.find("X-Amzn-ErrorType").value_or(""), "Thing");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  // The target reaches the server as given, with %2F still encoded.
  EXPECT_EQ(seen[0].target, "/v1/a%2Fb?q=1");
  EXPECT_EQ(seen[0].headers.find("host").value_or(""), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers.find("content-type").value_or(""), "application/json");
  // The client adds content-length itself from the body's size; no user-agent is added.
  EXPECT_EQ(seen[0].headers.find("content-length").value_or(""), "7");
  EXPECT_FALSE(seen[0].headers.contains("user-agent"));
}

// A 503 is still a successful result with its body; only transport, framing and limit problems are
// errors.
TEST_F(HttpClientTest, AnyStatusIsAResponse) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_status(503).with_body("busy"); });
  auto res = fetch(client(), get(server.base_url() + "/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503u);
  EXPECT_EQ(res->body, "busy");
}

TEST_F(HttpClientTest, KeepAliveConnectionsAreReused) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("ok"); });
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto res = fetch(c, get(server.base_url() + "/n"));
    ASSERT_TRUE(res) << res.error().text;
  }
  // Three requests in a row share one connection, which is left in the pool after the last.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(c.idle_connections(server.base_url()), 1u);
}

TEST_F(HttpClientTest, ConnectionCloseIsNotReused) {
  // When the reply is marked to close, the connection is not pooled: two requests make two
  // connections and none stays idle.
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("ok").with_close(); });
  auto c = client();
  ASSERT_TRUE(fetch(c, get(server.base_url() + "/")));
  ASSERT_TRUE(fetch(c, get(server.base_url() + "/")));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(c.idle_connections(server.base_url()), 0u);
}

TEST_F(HttpClientTest, AnIdleConnectionTheServerClosedIsReplaced) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("ok").with_drop(); });
  auto c = client();
  ASSERT_TRUE(fetch(c, get(server.base_url() + "/")));
  // Waits until the server has dropped the first connection, so the second fetch finds a pooled
  // connection that is already closed and must open another rather than fail.
  server.wait_closed(1);
  auto again = fetch(c, get(server.base_url() + "/"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirAnswer) {
  TestServer server([](const ReceivedRequest& r) { return Reply().with_body(r.target); });
  auto c = client();
  // Five rounds of eight requests run at once; each body must equal its own target, so any
  // mixed-up answer keeps the count below 5 × 8 = 40.
  auto many = [&]() -> asio::awaitable<int> {
    int good = 0;
    for (int round = 0; round < 5; ++round) {
      std::vector<std::future<NetResult<FullResponse>>> futures;
      for (int i = 0; i < 8; ++i) {
        futures.push_back(asio::co_spawn(co_await asio::this_coro::executor,
                                         c.fetch(get(server.base_url() + "/" + std::to_string(i)), 1024), asio::use_future));
      }
      for (int i = 0; i < 8; ++i) {
        auto res = futures[i].get();
        if (res && res->body == "/" + std::to_string(i)) ++good;
      }
    }
    co_return good;
  };
  EXPECT_EQ(io.run(many()), 40);
  // At most one connection per request, and after all finish at least one is back in the pool.
  EXPECT_LE(server.connections(), 8 * 5);
  EXPECT_GE(c.idle_connections(server.base_url()), 1u);
}

TEST_F(HttpClientTest, StreamedBodyIsPulledInPiecesThenTheConnectionIsReused) {
  std::string big(200'000, 'x');
  // A repeating a–z pattern, so a lost or reordered piece shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server([&](const ReceivedRequest&) { return Reply().with_body(big).with_chunked(); });
  auto c = client();
  auto pull = [&]() -> asio::awaitable<NetResult<std::string>> {
    auto sent = co_await c.send(get(server.base_url() + "/stream"));
    if (!sent) co_return unexpected(sent.error());
    HttpResponse response = std::move(*sent);
    EXPECT_EQ(response.status(), 200u);
    // A chunked reply carries no content length.
    EXPECT_FALSE(response.content_length());
    std::string out;
    char piece[1000];
    NetResult<std::size_t> n = std::size_t{0};
    // read_some gives 0 once the body has ended; an error also ends the loop and is returned after
    // it.
    do {
      n = co_await response.read_some(asio::buffer(piece));
      if (n) out.append(piece, *n);
    } while (n && *n > 0);
    if (!n) co_return unexpected(n.error());
    EXPECT_TRUE(response.body_done());
    co_return out;
  };
  auto body = io.run(pull());
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, big);
  // The fully read body put its connection back in the pool, so this fetch reuses it: one
  // connection in all.
  ASSERT_TRUE(fetch(c, get(server.base_url() + "/")));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, ABodyIsReadAsFarAsTheBytesAtHandGoWhateverItsFraming) {
  std::string many_chunks;
  std::string many_chunks_body;
  for (int i = 0; i < 300; ++i) {
    many_chunks += "5\r\nabcde\r\n";
    many_chunks_body += "abcde";
  }
  struct Case {
    std::string raw;
    std::optional<std::string> body;  // nullopt: the read fails with an Io error
    std::size_t max_reads;            // reads that return bytes, at most
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // The second case has a chunk extension and a trailer that must be skipped; the last ends three
  // bytes into a five-byte chunk, so its read fails.
  const Case cases[] = {
      // Three hundred chunks that arrived together come back in one read, not one read each.
      {chunked + many_chunks + "0\r\n\r\n", many_chunks_body, 3},
      {chunked + "5;name=value\r\nabcde\r\n0\r\nx-trailer: 1\r\n\r\n", "abcde", 3},
      // No length and no chunks: the body ends where the connection does.
      {"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nhello", "hello", 3},
      {chunked + "5\r\nabc", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    // A fresh server and client per case, so no connection carries over between cases.
    TestServer server([&](const ReceivedRequest&) { return Reply().with_raw(c.raw); });
    auto c_client = client();
    std::size_t reads = 0;
    auto pull = [&]() -> asio::awaitable<NetResult<std::string>> {
      auto sent = co_await c_client.send(get(server.base_url() + "/"));
      if (!sent) co_return unexpected(sent.error());
      HttpResponse response = std::move(*sent);
      std::string out;
      // 64 KiB is far more than the 300 × 5 = 1,500 bytes of the first case, so all of it can come
      // back in one read.
      std::string room(64 * 1024, '\0');
      for (;;) {
        NetResult<std::size_t> n = co_await response.read_some(asio::buffer(room));
        if (!n) co_return unexpected(n.error());
        if (*n == 0) break;
        ++reads;
        out.append(room.data(), *n);
      }
      co_return out;
    };
    auto body = io.run(pull());
    if (c.body) {
      ASSERT_TRUE(body) << c.raw.substr(0, 80) << ": " << body.error().text;
      EXPECT_EQ(*body, *c.body);
      EXPECT_LE(reads, c.max_reads) << c.raw.substr(0, 80);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, NetErrorKind::Io);
    }
  }
}

TEST_F(HttpClientTest, FramingThatNeverEndsFailsWithinTheReadBufferCap) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // Trailer lines of 29 bytes each, added until the section reaches 4 MiB.
  std::string trailers;
  while (trailers.size() < (4u << 20)) trailers += "x-trailer: 0123456789abcdef\r\n";
  struct Case {
    const char* what;
    std::string raw;
  };
  const Case cases[] = {
      {"chunk extension", chunked + "5;ext=" + std::string(4u << 20, 'x')},
      {"trailer section", chunked + "5\r\nabcde\r\n0\r\n" + trailers},
  };
  for (const Case& c : cases) {
    TestServer server([&](const ReceivedRequest&) { return Reply().with_raw(c.raw); });
    // The 64 MiB body cap is far above 4 MiB, so the failure has to come from a limit on buffered
    // framing, not from the cap.
    auto res = fetch(client(), get(server.base_url() + "/"), 64u << 20);
    ASSERT_FALSE(res) << c.what;
    // Not the end of the connection: the client gave up long before the 4 MiB were sent.
    EXPECT_EQ(res.error().kind, NetErrorKind::Protocol) << c.what << ": " << res.error().text;
  }
}

TEST_F(HttpClientTest, HeadAnswersEndAtTheHead) {
  // The head promises 50 bytes, but an answer to HEAD has no body: the client must not wait for
  // them, and the connection returns to the pool.
  TestServer server([](const ReceivedRequest&) { return Reply().with_header("content-length", "50"); });
  auto c = client();
  auto res = fetch(c, request("HEAD", server.base_url() + "/"));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(c.idle_connections(server.base_url()), 1u);
}

TEST_F(HttpClientTest, BodyCap) {
  TestServer server([](const ReceivedRequest& r) {
    return Reply().with_body(std::string(100, 'b')).with_chunked(r.target == "/chunked");
  });
  auto c = client();
  for (const char* path : {"/sized", "/chunked"}) {
    // For both framings, 100 bytes fail under a cap of 99 and pass under a cap of exactly 100, so
    // a body equal to the cap is accepted.
    auto over = fetch(c, get(server.base_url() + path), 99);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, NetErrorKind::BodyTooLarge);
    EXPECT_EQ(over.error().text, "the response body is larger than the cap of 99 bytes");
    auto exact = fetch(c, get(server.base_url() + path), 100);
    ASSERT_TRUE(exact) << path;
    EXPECT_EQ(exact->body.size(), 100u);
  }
}

TEST_F(HttpClientTest, TheRequestDeadlineCoversTheHeadAndTheBody) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/slow-head") return Reply().with_body("late").with_delay(30s);
    return Reply().with_body("late").with_body_delay(30s);
  });
  HttpClientOptions options;
  options.request_timeout = 300ms;
  auto c = client(options);
  auto head = fetch(c, get(server.base_url() + "/slow-head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(head.error().text, "the request timed out after 300 ms");

  auto body = fetch(c, get(server.base_url() + "/slow-body"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, NetErrorKind::Timeout);

  // The request's own timeout is used instead of a client-wide one; here it runs on a fresh client
  // with default options.
  HttpRequest own = get(server.base_url() + "/slow-head");
  own.timeout = 100ms;
  auto shorter = fetch(client(), own);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text, "the request timed out after 100 ms");
  // Connections ended by the deadline are not pooled.
  EXPECT_EQ(c.idle_connections(server.base_url()), 0u);
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect to it hangs until the client's limit ends it.
struct UnansweredListener {
  UnansweredListener() : acceptor(ctx) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    // The smallest backlog; the two filler connects below are there to fill it.
    acceptor.listen(0);
    // The attempts start at once; their handlers never run, as nothing runs this context.
    for (auto& s : fillers) s.async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor;
  // Members initialize in declaration order, so ctx exists before the acceptor and these sockets
  // are built on it.
  std::array<asio::ip::tcp::socket, 2> fillers{asio::ip::tcp::socket(ctx), asio::ip::tcp::socket(ctx)};
};

TEST_F(HttpClientTest, AConnectCutShortByTheRequestDeadlineIsTheRequestTimingOut) {
  UnansweredListener listener;
  HttpRequest r = get(listener.base_url() + "/");
  r.timeout = 200ms;  // well inside the client's connect limit
  auto cut = fetch(client(), r);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(cut.error().text, "the request timed out after 200 ms");

  // The connect limit, when it is the shorter, names itself.
  r.timeout = 10s;
  // With the deadline at 10 s, this 200 ms connect limit ends first, and the error text names the
  // address rather than the request.
  r.connect_timeout = 200ms;
  auto limited = fetch(client(), r);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(limited.error().text, "connecting to 127.0.0.1:" + std::to_string(listener.acceptor.local_endpoint().port()) +
                                      " timed out after 200 ms");
}

TEST_F(HttpClientTest, AHeadLimitBoundsARequestWithoutDeadlineAndEndsAtTheHead) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/slow-head") return Reply().with_body("late").with_delay(30s);
    return Reply().with_body("body after the limit").with_body_delay(400ms);
  });
  auto c = client();  // no overall deadline
  HttpRequest stalled = get(server.base_url() + "/slow-head");
  // The head limit covers only the wait for the status line and headers, and it fails with
  // HeadTimeout, not Timeout.
  stalled.head_timeout = 200ms;
  auto head = fetch(c, stalled);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, NetErrorKind::HeadTimeout);
  EXPECT_EQ(head.error().text, "no response head within 200 ms");

  // Once the head is in, the limit no longer applies: the body may take longer.
  HttpRequest answered = get(server.base_url() + "/slow-body");
  // The body comes 400 ms after the head, twice the 200 ms limit, and still succeeds.
  answered.head_timeout = 200ms;
  auto body = fetch(c, answered);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->body, "body after the limit");
}

TEST_F(HttpClientTest, AnIdleLimitBoundsEachBodyReadApartFromTheDeadline) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/stalled") return Reply().with_body("late").with_body_delay(2s);
    return Reply().with_body("soon").with_body_delay(100ms);
  });
  HttpClientOptions options;
  options.request_timeout = 10s;
  auto c = client(options);
  // send returns once the head is in; the body is read later by read_body under the limits set on
  // the response.
  auto stalled = io.run(c.send(get(server.base_url() + "/stalled")));
  ASSERT_TRUE(stalled);
  // The idle limit applies to each wait for body bytes: 2 s of silence passes 300 ms long before
  // the 10 s deadline.
  stalled->set_idle_limit(300ms);
  auto idle = io.run(stalled->read_body(1024));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, NetErrorKind::IdleRead);
  EXPECT_EQ(idle.error().text, "no body bytes within the idle limit of 300 ms");

  auto flowing = io.run(c.send(get(server.base_url() + "/flowing")));
  ASSERT_TRUE(flowing);
  // The body's 100 ms delay is within the 1 s idle limit.
  flowing->set_idle_limit(1s);
  auto body = io.run(flowing->read_body(1024));
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "soon");
  // The body ended cleanly, so the connection went back to the pool.
  EXPECT_EQ(c.idle_connections(server.base_url()), 1u);
}

TEST_F(HttpClientTest, UnreachableEndpointIsAConnectError) {
  std::uint16_t port;
  {
    // A port that was just free: nothing listens on it.
    asio::io_context ctx;
    // Port 0 makes the kernel pick a free port; the acceptor closes at the end of the block, so
    // the later connect is refused.
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto res = fetch(client(), get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Connect);
  EXPECT_EQ(res.error().text, "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(HttpClientTest, MalformedAnswerIsAProtocolError) {
  // "2xx" is not a numeric status code, so the status line cannot be parsed.
  TestServer server([](const ReceivedRequest&) { return Reply().with_raw("HTTP/1.1 2xx Nope\r\n\r\n"); });
  auto res = fetch(client(), get(server.base_url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Protocol);
}

TEST_F(HttpClientTest, AnswerCutShortIsAnIoError) {
  TestServer server([](const ReceivedRequest&) {
    // Content-Length promises 10 bytes but only 3 come before the connection ends, which is an Io
    // error, not a Protocol one.
    return Reply().with_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  auto res = fetch(client(), get(server.base_url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Io);
  EXPECT_EQ(res.error().text, "reading the response body failed: the connection ended in the middle of the message");
}

TEST_F(HttpClientTest, RequestsThatCannotBeWrittenAreRefusedBeforeConnecting) {
  TestServer server([](const ReceivedRequest&) { return Reply(); });
  auto c = client();
  HttpRequest injected = get(server.base_url() + "/");
  // A CR LF in a value would put a second header line on the wire; the request is refused before
  // connecting, which connections() staying 0 confirms.
  injected.headers.add("x-a", "1\r\nx-b: 2");
  auto res = fetch(c, injected);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::InvalidRequest);
  EXPECT_EQ(res.error().text, "the value of header x-a contains a line break or NUL");
  // The method "GET /x" holds a space and a slash; here the bare base URL is the URL.
  auto method = fetch(c, request("GET /x", server.base_url()));
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().text, "invalid HTTP method \"GET /x\"");
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace zz::net

namespace zz::net {
namespace {

// The status in the pair is 0 when the send itself failed; otherwise it is the answer's status
// next to the result of taking its connection.
asio::awaitable<std::pair<unsigned, NetResult<UpgradedConnection>>> send_and_take(HttpClient c, HttpRequest r) {
  auto sent = co_await c.send(std::move(r));
  if (!sent) co_return std::pair<unsigned, NetResult<UpgradedConnection>>(0, unexpected(std::move(sent).error()));
  auto taken = co_await sent->take_upgraded();
  co_return std::pair<unsigned, NetResult<UpgradedConnection>>(sent->status(), std::move(taken));
}

TEST_F(HttpClientTest, A101HandsOverItsConnectionWithTheBytesBehindTheHead) {
  TestServer server([](const ReceivedRequest&) {
    return Reply().with_raw("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\nfirst bytes");
  });
  auto c = client();
  auto [status, up] = io.run(send_and_take(c, get(server.base_url() + "/up")));
  EXPECT_EQ(status, 101u);
  ASSERT_TRUE(up) << up.error().text;
  // Bytes the server sent right after the 101 head are already buffered by the client, so they
  // come back as read_ahead and none are lost.
  EXPECT_EQ(up->read_ahead, "first bytes");
  EXPECT_TRUE(up->stream.valid());
  // A handed-over connection is not in the pool.
  EXPECT_EQ(c.idle_connections(server.base_url()), 0u);

  TestServer plain([](const ReceivedRequest&) { return Reply().with_body("no"); });
  // A 200 answer cannot be taken over: the take fails with InvalidRequest while the status still
  // comes through.
  auto [s2, refused] = io.run(send_and_take(c, get(plain.base_url() + "/")));
  EXPECT_EQ(s2, 200u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::InvalidRequest);
}

}  // namespace
}  // namespace zz::net
