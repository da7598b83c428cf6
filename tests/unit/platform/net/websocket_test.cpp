/*
 * Runs the WebSocket client against a real server on loopback. Each test starts a WsServer that
 * runs its script on its own thread after the handshake. The test connects through
 * WebSocket::connect on the IoThreads helper and drives reads, writes and closes on the socket's
 * strand. The request head the server received comes back through a promise, so a test can check
 * the target and headers the client sent. The destructor joins the server thread, so each script
 * must end on its own once the client has done its part.
 */
#include "platform/net/websocket.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "io_threads.hpp"

namespace zz::net {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One connection served on a thread of its own with Beast's blocking WebSocket server. `script`
// runs after the handshake; the request head it was opened with is kept.
class WsServer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit WsServer(Script script, unsigned refuse_with = 0)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), refuse_with] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(socket, buffer, req);
      // Published before the handshake answer, so request() can return even when the upgrade is
      // refused.
      request_.set_value(req);
      if (refuse_with != 0) {
        // 11 is how Beast writes HTTP/1.1.
        beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(refuse_with), 11};
        res.body() = "no";
        res.prepare_payload();
        beast::http::write(socket, res);
        return;
      }
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(req);
      // An exception from the script, such as a read on a socket the client has closed, is dropped
      // so the thread still ends and the join in the destructor returns.
      try {
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  // Blocks until the script returns, so the client must end its side of the conversation before
  // the server goes out of scope.
  ~WsServer() { thread_.join(); }
  std::string url(const std::string& target = "/v1/tcp?port=8080") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
  }
  beast::http::request<beast::http::string_body> request() { return request_.get_future().get(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // A promise hands out its future once, so request() can be called only once per server.
  std::promise<beast::http::request<beast::http::string_body>> request_;
  std::thread thread_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Parses the ws URL and blocks until connect succeeds or fails, with a 5-second limit.
  NetResult<WebSocket> open(const std::string& url, Headers headers = {}) {
    auto parsed = parse_ws_url(url);
    EXPECT_TRUE(parsed);
    return io.run(WebSocket::connect(io.executor(), *parsed, std::move(headers), nullptr, 5s));
  }
  // Runs an operation of the socket on its strand, as its callers do.
  template <class T>
  T on(WebSocket& ws, asio::awaitable<T> op) {
    return io.run(rt_await(ws, std::move(op)));
  }
  template <class T>
  static asio::awaitable<T> rt_await(WebSocket& ws, asio::awaitable<T> op) {
    co_return co_await asio::co_spawn(ws.strand(), std::move(op), asio::use_awaitable);
  }
  struct Read {
    WsMessageKind kind;
    std::string data;
    std::optional<WsCloseStatus> close;
  };
  Read read(WebSocket& ws) {
    auto m = on(ws, read_copy(ws));
    return m;
  }
  // A failed read becomes kind Ended, with the error text in data, so every test compares one
  // plain struct. Message bytes are copied into a string.
  static asio::awaitable<Read> read_copy(WebSocket& ws) {
    auto m = co_await ws.read();
    if (!m) co_return Read{WsMessageKind::Ended, "error: " + m.error().text, std::nullopt};
    co_return Read{m->kind, std::string(m->data.begin(), m->data.end()), m->close};
  }
  testing::IoThreads io;
};

// wss defaults to port 443, and hosts are lowercased. An http scheme, a missing host, user info, a
// port above 65535 and text with no scheme all give InvalidUrl.
TEST(WsUrlTest, TakesWsAndWssApart) {
  auto a = parse_ws_url("wss://Example.com/v1/tcp?port=1&identity=true");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->secure);
  EXPECT_EQ(a->host, "example.com");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->target, "/v1/tcp?port=1&identity=true");
  EXPECT_EQ(a->host_header(), "example.com");
  auto b = parse_ws_url("ws://[::1]:9000");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->target, "/");
  EXPECT_EQ(b->host_header(), "[::1]:9000");
  for (const char* bad : {"https://example.com/", "ws://", "ws://u@h/", "ws://h:70000/", "not a url"}) {
    auto r = parse_ws_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, NetErrorKind::InvalidUrl);
  }
}

TEST_F(WebSocketTest, SendsExtraHeadersAndCarriesMessagesBothWays) {
  // The script echoes two messages, each with the text or binary kind it arrived with. It then
  // closes with internal_error (1011) and a reason.
  WsServer server([](websocket::stream<tcp::socket>& ws) {
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer b;
      ws.read(b);
      ws.text(ws.got_text());
      ws.write(b.data());
    }
    ws.close(websocket::close_reason(websocket::close_code::internal_error, "guest went away"));
  });
  Headers h;
  h.add("sec-websocket-protocol", "lambda-zizorirs, lambda-vuzevoro.port.9000");
  h.add("authorization", "Bearer t0k");
  auto ws = open(server.url(), h);
  ASSERT_TRUE(ws) << ws.error().text;
  auto req = server.request();
  EXPECT_EQ(req.target(), "/v1/tcp?port=8080");
  EXPECT_EQ(req[beast::http::field::sec_websocket_protocol], "lambda-zizorirs, lambda-vuzevoro.port.9000");
  EXPECT_EQ(req[beast::http::field::authorization], "Bearer t0k");
  // The client sends no User-Agent header.
  EXPECT_EQ(req.count(beast::http::field::user_agent), 0u);

  // 70000 bytes is more than a 16-bit length can hold, so the frame needs the 64-bit length form.
  // The last byte differs from the others, so a message cut short or reordered at its end would
  // not compare equal.
  std::string big(70000, 'x');
  big[69999] = 'y';
  // The flag true is read back as Binary, and false (below) as Text.
  ASSERT_TRUE(on(*ws, ws->write(asio::buffer(big), true)));
  auto r1 = read(*ws);
  EXPECT_EQ(r1.kind, WsMessageKind::Binary);
  EXPECT_EQ(r1.data, big);
  ASSERT_TRUE(on(*ws, ws->write(asio::buffer(std::string_view("hi")), false)));
  auto r2 = read(*ws);
  EXPECT_EQ(r2.kind, WsMessageKind::Text);
  EXPECT_EQ(r2.data, "hi");
  auto r3 = read(*ws);
  EXPECT_EQ(r3.kind, WsMessageKind::Close);
  ASSERT_TRUE(r3.close);
  EXPECT_EQ(*r3.close, (WsCloseStatus{1011, "guest went away"}));
  // After the server's close, the next read reports the connection as Ended.
  EXPECT_EQ(read(*ws).kind, WsMessageKind::Ended);
}

TEST_F(WebSocketTest, AnswersPingsAndSkipsPongs) {
  std::atomic<bool> ponged{false};
  WsServer server([&](websocket::stream<tcp::socket>& ws) {
    // Records the pong the client sends back in answer to the server's ping.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ponged = true;
    });
    ws.ping("p");
    // The client must skip this unrequested pong rather than hand it to read, so the first message
    // read is "after".
    ws.pong("unasked");
    ws.binary(true);
    ws.write(asio::buffer(std::string_view("after")));
    beast::flat_buffer b;
    ws.read(b);  // the client's close; the pong arrives before it
  });
  auto ws = open(server.url());
  ASSERT_TRUE(ws) << ws.error().text;
  auto r = read(*ws);
  EXPECT_EQ(r.kind, WsMessageKind::Binary);
  EXPECT_EQ(r.data, "after");
  ASSERT_TRUE(on(*ws, ws->close(std::nullopt)));
  // Read after the client's close has returned.
  EXPECT_TRUE(ponged.load());
}

TEST_F(WebSocketTest, TellsAnEmptyCloseFromAStatusAndFromAnEndedConnection) {
  {
    // A default close_reason sends a close frame with no payload, which read reports as Close with
    // no status.
    WsServer server([](websocket::stream<tcp::socket>& ws) { ws.close(websocket::close_reason()); });
    auto ws = open(server.url());
    ASSERT_TRUE(ws);
    auto r = read(*ws);
    EXPECT_EQ(r.kind, WsMessageKind::Close);
    EXPECT_FALSE(r.close.has_value());
  }
  {
    // The TCP connection ends with no close frame, which read reports as Ended rather than Close.
    WsServer server([](websocket::stream<tcp::socket>& ws) { ws.next_layer().close(); });
    auto ws = open(server.url());
    ASSERT_TRUE(ws);
    EXPECT_EQ(read(*ws).kind, WsMessageKind::Ended);
  }
}

TEST_F(WebSocketTest, AClientCloseWithoutStatusSendsAnEmptyPayload) {
  std::promise<websocket::close_reason> seen;
  WsServer server([&](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    beast::error_code ec;
    // The error_code overload, so the read that ends with the close does not throw before the
    // reason is recorded.
    ws.read(b, ec);
    seen.set_value(ws.reason());
  });
  auto ws = open(server.url());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(on(*ws, ws->close(std::nullopt)));
  // Beast reports a close frame with an empty payload as close_code::none.
  EXPECT_EQ(seen.get_future().get().code, websocket::close_code::none);
}

TEST_F(WebSocketTest, ARefusedUpgradeNamesTheStatus) {
  WsServer server([](websocket::stream<tcp::socket>&) {}, 403);
  auto ws = open(server.url());
  ASSERT_FALSE(ws);
  // The refusal text names the status the server answered with.
  EXPECT_NE(ws.error().text.find("403"), std::string::npos) << ws.error().text;
}

TEST_F(WebSocketTest, ANothingListeningFailsToConnect) {
  // The port is bound and then released, so nothing listens on it when the client connects.
  asio::io_context local;
  tcp::acceptor probe(local, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto ws = open("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, NetErrorKind::Connect);
}

}  // namespace
}  // namespace zz::net
