/*
 * Runs serve_http1 over a real loopback TCP connection. Each test passes raw request bytes and a
 * handler to ServerTest::serve, which accepts one connection on the IoThreads executor. A blocking
 * client on the test thread writes those bytes, waits for the ServerEnd and then reads everything
 * the server wrote. The tests check the reply bytes and the ServerEnd's error kind, description,
 * upgrade flag and read-ahead bytes. The cases cover keep-alive, body framing, HEAD and 204,
 * header timeouts, refused framing, bounded body reads, 100-continue and 101 upgrades.
 */
#include "platform/net/http_server.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "io_threads.hpp"
#include "platform/net/connect.hpp"

namespace zz::net {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Result of one served connection: the raw bytes the client saw and how serve_http1 finished.
struct Served {
  std::string reply;  // everything the client read until the server closed
  // How the server side ended; serve closes any stream it still holds before reading the reply.
  ServerEnd end;
};

// Accepts one connection and serves it; a blocking client writes `parts` (pausing `pause` between
// them), half-closes when asked, and reads until the connection ends.
class ServerTest : public ::testing::Test {
 protected:
  // The server coroutine is spawned before the client connects, so the accept is already pending.
  // Write errors are swallowed so a server that ends early does not stop the loop. half_close ends
  // the client's sending side so the server sees end of input instead of waiting for another
  // request.
  Served serve(std::vector<std::string> parts, ServerHandler handler, ServerSettings settings = {},
               std::chrono::milliseconds pause = 0ms, bool half_close = false) {
    // Port 0 lets the system pick a free port; binding here, before the client connects, lets the
    // connection queue in the backlog.
    tcp::acceptor acceptor(io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // use_future lets this blocking thread wait for the coroutine's ServerEnd while the coroutine
    // itself runs on the io_ threads.
    auto ended = asio::co_spawn(io_.executor(), run(std::move(acceptor), settings, std::move(handler)), asio::use_future);
    // The client only makes blocking calls on its own context, so it never needs run() and shares
    // nothing with the server's threads.
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The pause goes between parts, not before the first, so two parts with a 50 ms pause wait
      // 50 ms in all.
      if (i > 0) std::this_thread::sleep_for(pause);
      boost::system::error_code wec;  // a server that has already closed refuses the rest
      asio::write(client, asio::buffer(parts[i]), wec);
    }
    boost::system::error_code sec;
    // Shutting only the send side tells the server no more requests will come, while the client
    // can still read the answers.
    if (half_close) client.shutdown(tcp::socket::shutdown_send, sec);
    Served out;
    // Blocks until serve_http1 returns; an upgraded or still-open connection leaves a valid stream
    // in the ServerEnd.
    out.end = ended.get();
    // The server's end is known; what it wrote is in the client's receive buffer.
    if (out.end.stream.valid()) out.end.stream.close();
    boost::system::error_code ec;
    char buf[4096];
    // Any error, including end of file after the close above, ends the loop.
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.reply.append(buf, n);
    }
    return out;
  }

  // Accepts exactly one connection, wraps it with adopt_tcp and runs serve_http1 on the stream's
  // own executor. The ServerEnd then passes back through both co_spawns.
  static asio::awaitable<ServerEnd> run(tcp::acceptor acceptor, ServerSettings settings, ServerHandler handler) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto stream = adopt_tcp(std::move(socket));
    auto strand = stream->get_executor();
    co_return co_await asio::co_spawn(strand, serve_http1(std::move(*stream), settings, std::move(handler)),
                                      asio::use_awaitable);
  }

  // Worker threads for the server coroutines, kept apart from the blocking client on the test
  // thread.
  testing::IoThreads io_;
};

// Answers with the request's method, target and body.
ServerHandler echo() {
  // Reads at most 1 MiB (1 << 20) within 5 s; a failed read shows as "body error" in the reply
  // instead of failing the handler.
  return [](ServerRequest req) -> asio::awaitable<NetResult<ServerResponse>> {
    auto body = co_await req.body.read_all(1 << 20, std::chrono::steady_clock::now() + 5s);
    ServerResponse r;
    r.headers.add("x-method", req.method);
    r.body = bytes_body(req.target + "|" + (body ? *body : std::string("body error")));
    co_return r;
  };
}

// Each search resumes one past the previous hit, so overlapping matches count: count("aaa", "aa")
// is 2.
std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Two requests arrive in one write: a 3-byte sized body and a chunked body with trailer X-T. The
// echo for /a is "/a|abc", 6 bytes, which is the Content-Length checked. The trailer must not
// reach the reply, and each response gets its own Date.
TEST_F(ServerTest, ServesKeptAliveRequestsInTurn) {
  auto s = serve({"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                  "GET /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n"},
                 echo(), {}, 0ms, true);
  EXPECT_FALSE(s.end.error) << s.end.error->description;
  EXPECT_EQ(count(s.reply, "HTTP/1.1 200 OK\r\n"), 2u);
  EXPECT_NE(s.reply.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_NE(s.reply.find("/a|abc"), std::string::npos);
  EXPECT_NE(s.reply.find("/b|hi"), std::string::npos) << s.reply;
  EXPECT_EQ(s.reply.find("X-T"), std::string::npos);
  EXPECT_EQ(count(s.reply, "Date: "), 2u);
}

// The handler claims Content-Length 999, but its body reports no exact size and yields "ab" twice.
// The server drops the false length. For HTTP/1.1 it chunks the body. For HTTP/1.0 it cannot
// chunk, even though keep-alive was asked, so it sends raw bytes and ends the body by closing;
// that is why the reply ends in "abab".
TEST_F(ServerTest, FramesAnUnsizedBodyChunkedFor11AndByCloseFor10) {
  class Unsized final : public ResponseBody {
   public:
    asio::awaitable<NetResult<std::optional<std::span<const unsigned char>>>> next() override {
      // Post-increment: calls 0 and 1 yield a piece, call 2 ends the body.
      if (given_++ == 2) co_return std::nullopt;
      co_return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("ab"), 2);
    }
    std::optional<std::uint64_t> exact_size() const override { return std::nullopt; }
    int given_ = 0;
  };
  auto handler = [](ServerRequest) -> asio::awaitable<NetResult<ServerResponse>> {
    ServerResponse r;
    r.headers.add("Content-Length", "999");
    r.body = std::make_unique<Unsized>();
    co_return r;
  };
  auto s11 = serve({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, handler, {}, 0ms, true);
  EXPECT_NE(s11.reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << s11.reply;
  EXPECT_NE(s11.reply.find("2\r\nab\r\n2\r\nab\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(s11.reply.find("999"), std::string::npos);
  auto s10 = serve({"GET / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"}, handler);
  EXPECT_FALSE(s10.end.error);
  EXPECT_EQ(s10.reply.find("chunked"), std::string::npos) << s10.reply;
  EXPECT_EQ(s10.reply.substr(s10.reply.size() - 4), "abab");
}

// Both answers claim Content-Length 5 with an empty body. The HEAD answer keeps the header, and
// the 204 answer carries no body bytes, so the whole reply ends at the blank line of the last
// head.
TEST_F(ServerTest, HeadAndNoContentAnswersCarryNoBody) {
  auto handler = [](ServerRequest req) -> asio::awaitable<NetResult<ServerResponse>> {
    ServerResponse r;
    r.status = req.target == "/204" ? 204 : 200;
    r.headers.add("Content-Length", "5");
    r.body = bytes_body("");
    co_return r;
  };
  auto s = serve({"HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /204 HTTP/1.1\r\nHost: x\r\n\r\n"}, handler, {}, 0ms, true);
  EXPECT_NE(s.reply.find("Content-Length: 5\r\n"), std::string::npos) << s.reply;
  EXPECT_NE(s.reply.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
  EXPECT_EQ(s.reply.substr(s.reply.size() - 4), "\r\n\r\n");
}

// With a 300 ms header timeout, a connection that sent nothing after its first request times out
// with empty read_ahead. One that sent part of a second head 50 ms later times out with those
// bytes kept. Neither case half-closes, so only the timeout ends the server.
TEST_F(ServerTest, HeaderTimeoutTellsAnIdleKeptConnectionFromAHalfHead) {
  ServerSettings quick;
  quick.header_timeout = 300ms;
  auto idle = serve({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, echo(), quick);
  ASSERT_TRUE(idle.end.error);
  EXPECT_EQ(idle.end.error->description, "read header from client timeout");
  EXPECT_TRUE(idle.end.read_ahead.empty());
  auto half = serve({"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /next HT"}, echo(), quick, 50ms);
  ASSERT_TRUE(half.end.error);
  EXPECT_EQ(half.end.error->kind, ServerFailure::HeaderTimeout);
  EXPECT_FALSE(half.end.read_ahead.empty());
}

// Each case checks both the ServerFailure kind and its fixed description. The cases are a handler
// error, input ending mid-head, a 70000-byte header line and an HTTP/2 connection preface.
TEST_F(ServerTest, FailuresCarryTheirFixedWords) {
  auto failing = [](ServerRequest) -> asio::awaitable<NetResult<ServerResponse>> {
    co_return unexpected(net_error(NetErrorKind::Io, "guest gone"));
  };
  struct Case {
    std::string sent;
    ServerHandler handler;
    ServerFailure kind;
    std::string description;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", failing, ServerFailure::Service, "error from user's Service"},
      {"GET / HTTP/1.1\r\nHo", echo(), ServerFailure::Incomplete, "connection closed before message completed"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", echo(), ServerFailure::HeadTooLarge,
       "message head is too large"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", echo(), ServerFailure::Http2Preface,
       "invalid HTTP version parsed (found HTTP2 preface)"},
  };
  for (auto& c : cases) {
    auto s = serve({c.sent}, c.handler, {}, 0ms, true);
    ASSERT_TRUE(s.end.error) << c.description;
    EXPECT_EQ(s.end.error->kind, c.kind) << c.description;
    EXPECT_EQ(s.end.error->description, c.description);
  }
}

// Each head frames its body ambiguously: Content-Length with chunked, two different
// Content-Lengths, or chunked not as the last coding. Each must get a closing 400 without the
// handler ever running.
TEST_F(ServerTest, AmbiguousFramingIsRefusedBeforeTheHandler) {
  const char* heads[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
  };
  for (const char* head : heads) {
    bool called = false;
    auto handler = [&called](ServerRequest) -> asio::awaitable<NetResult<ServerResponse>> {
      called = true;
      co_return ServerResponse{};
    };
    auto s = serve({head}, handler, {}, 0ms, true);
    EXPECT_FALSE(called) << head;
    ASSERT_TRUE(s.end.error) << head;
    EXPECT_EQ(s.end.error->kind, ServerFailure::Parse);
    // rfind from position 0 can only match at the start, so this checks the reply begins with the
    // 400 status line.
    EXPECT_EQ(s.reply.rfind("HTTP/1.1 400 ", 0), 0u) << s.reply;
    EXPECT_NE(s.reply.find("Connection: close\r\n"), std::string::npos);
  }
}

// The handler reports its read outcome through the promise. A declared 5-byte body against a
// 4-byte limit gives "large". A second part sent 600 ms late against a 200 ms deadline gives
// "late", and a non-hex chunk size gives "bad". With Expect: 100-continue, an interim 100 must go
// out before the handler's 200.
TEST_F(ServerTest, ABodyReadReportsSizeTimeAndContinue) {
  std::promise<std::string> what;
  auto reading = [&what](std::size_t limit, std::chrono::milliseconds within) {
    return [&what, limit, within](ServerRequest req) -> asio::awaitable<NetResult<ServerResponse>> {
      auto body = co_await req.body.read_all(limit, std::chrono::steady_clock::now() + within);
      std::string seen = body ? "ok:" + *body
                              : body.error() == BodyReadError::TooLarge ? "large"
                              : body.error() == BodyReadError::TimedOut ? "late" : "bad";
      what.set_value(seen);
      ServerResponse r;
      // Asking for close lets serve_http1 end after this one response, including the cases where
      // the client never half-closes.
      r.headers.add("connection", "close");
      co_return r;
    };
  };
  serve({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n123456"}, reading(4, 5s), {}, 0ms, true);
  EXPECT_EQ(what.get_future().get(), "large");
  // A promise can be set only once, so it is replaced before each following case.
  what = {};
  serve({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12", "345"}, reading(100, 200ms), {}, 600ms);
  EXPECT_EQ(what.get_future().get(), "late");
  what = {};
  serve({"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, reading(100, 5s), {}, 0ms, true);
  EXPECT_EQ(what.get_future().get(), "bad");
  what = {};
  auto s = serve({"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"},
                 reading(100, 5s), {}, 200ms);
  EXPECT_EQ(what.get_future().get(), "ok:ok");
  EXPECT_EQ(s.reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << s.reply;
}

// On a 101 the server stops parsing, reports upgraded and returns the bytes after the request head
// in read_ahead; the 101 carries no Content-Length.
TEST_F(ServerTest, A101GivesBackTheConnectionWithTheBytesBehindTheRequest) {
  auto handler = [](ServerRequest) -> asio::awaitable<NetResult<ServerResponse>> {
    ServerResponse r;
    r.status = 101;
    r.headers.add("connection", "upgrade");
    r.headers.add("upgrade", "websocket");
    co_return r;
  };
  auto s = serve({"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly bytes"},
                 handler);
  EXPECT_FALSE(s.end.error);
  EXPECT_TRUE(s.end.upgraded);
  EXPECT_EQ(s.end.read_ahead, "early bytes");
  EXPECT_EQ(s.reply.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << s.reply;
  EXPECT_EQ(s.reply.find("Content-Length"), std::string::npos);
}

}  // namespace
}  // namespace zz::net
