// A forwarded connection against a scripted HTTP server, with the exchange timeout injected
// through ForwardConfig: a guest whose head or body never comes in time ends the connection.
#include "components/edges/serve/forward_connection.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "direct_session.hpp"
#include "io_threads.hpp"
#include "test_server.hpp"

namespace zz::serve {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What one forwarded connection produced: its record, and the raw bytes the local client received
// until the connection ended.
struct Served {
  Result<ForwardConnectionRecord> record;
  std::string reply;
};

// Serves one local connection that sends `request`, with the guest at `guest_port`.
Served forward_once(testing::IoThreads& io, std::uint16_t guest_port, std::chrono::milliseconds exchange_timeout,
                    const std::string& request) {
  // Port 0 takes any free port, which is read back so the request's Host header can name it.
  tcp::acceptor acceptor(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  ForwardConfig config;
  config.session = std::make_shared<DirectSession>("http://127.0.0.1:1");
  config.exchange_timeout = exchange_timeout;
  config.guest_port = guest_port;
  auto client = net::HttpClient::create(io.executor(), {});
  EXPECT_TRUE(client);
  // The acceptor, config and client are moved into the coroutine, which accepts a single
  // connection and serves it with a fresh ExchangeLedger.
  auto body = [](tcp::acceptor a, ForwardConfig c, net::HttpClient h) -> asio::awaitable<Result<ForwardConnectionRecord>> {
    tcp::socket socket = co_await a.async_accept(asio::use_awaitable);
    co_return co_await serve_forward_connection(std::move(socket), std::move(c), std::move(h),
                                                std::make_shared<ExchangeLedger>());
  };
  // use_future lets the test thread block on the record while the connection is served on the io
  // threads.
  auto done = asio::co_spawn(io.executor(), body(std::move(acceptor), config, *client), asio::use_future);
  asio::io_context local;
  tcp::socket conn(local);
  conn.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string sent = request;
  // Replaces the first "{port}" (6 characters) with the acceptor's port.
  if (auto at = sent.find("{port}"); at != std::string::npos) sent.replace(at, 6, std::to_string(port));
  asio::write(conn, asio::buffer(sent));
  // done.get() waits until serving has finished, so the reply read afterward is complete. Reading
  // stops at the first error, which includes end of stream.
  Served out{done.get(), {}};
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    const std::size_t n = conn.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.reply.append(buf, n);
  }
  return out;
}

// The guest answers after 1500 ms, beyond the 300 ms timeout. No event is recorded, the failure is
// a Protocol error, and the client receives no bytes.
TEST(ForwardConnectionTest, AGuestHeadLaterThanTheExchangeTimeoutEndsTheConnectionWithoutAnAnswer) {
  testing::IoThreads io;
  testing::TestServer guest([](const testing::ReceivedRequest&) {
    return testing::Reply().with_delay(1500ms).with_body("late");
  });
  auto served = forward_once(io, guest.port(), 300ms, "GET /slow HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n");
  ASSERT_TRUE(served.record);
  EXPECT_TRUE(served.record->events.empty());
  ASSERT_TRUE(served.record->failure);
  EXPECT_EQ(served.record->failure->kind, ErrorKind::Protocol);
  EXPECT_EQ(served.record->failure->message, "the local HTTP connection failed: error from user's Service");
  EXPECT_EQ(served.reply, "");
}

// The head arrives in time, so the status line and "Content-Length: 10" reach the client. The body
// then stalls past the timeout, so a failure is recorded and no event.
TEST(ForwardConnectionTest, AGuestBodyStalledPastTheTimeoutCutsTheResponseAndSendsNoEvent) {
  testing::IoThreads io;
  testing::TestServer guest([](const testing::ReceivedRequest&) {
    return testing::Reply().with_body_delay(1500ms).with_body("0123456789");
  });
  auto served = forward_once(io, guest.port(), 300ms, "GET /stall HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n");
  ASSERT_TRUE(served.record);
  EXPECT_TRUE(served.record->events.empty());
  ASSERT_TRUE(served.record->failure);
  EXPECT_EQ(served.record->failure->message, "the local HTTP connection failed: error from user's Body stream");
  EXPECT_EQ(served.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.reply;
  EXPECT_NE(served.reply.find("Content-Length: 10\r\n"), std::string::npos);
}

// The request asks for the connection to close after this exchange. One Forwarded event with
// status 200 is recorded, and the reply ends with the body "ok".
TEST(ForwardConnectionTest, AnAnswerInTimePassesWithItsEvent) {
  testing::IoThreads io;
  testing::TestServer guest([](const testing::ReceivedRequest&) { return testing::Reply().with_body("ok"); });
  auto served = forward_once(io, guest.port(), 300ms,
                             "GET /ok HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(served.record);
  EXPECT_FALSE(served.record->failure);
  ASSERT_EQ(served.record->events.size(), 1u);
  EXPECT_EQ(served.record->events[0], (ExchangeEvent{ExchangeKind::Forwarded, 200, false, ""}));
  EXPECT_EQ(served.reply.substr(served.reply.size() - 2), "ok");
}

}  // namespace
}  // namespace zz::serve
