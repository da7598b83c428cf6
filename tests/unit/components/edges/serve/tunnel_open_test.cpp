// Opening a verified tunnel connection against a daemon that upgrades and then never answers the
// identity handshake: the open ends by the same limit the connect and upgrade have.
#include "components/edges/serve/tunnel_connection.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "direct_session.hpp"
#include "io_threads.hpp"
#include "platform/net/websocket_frames.hpp"

namespace zz::serve {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection, upgrades it, reads the handshake's first message and then stays silent
// until the client leaves or `hold` passes.
class SilentDaemon {
 public:
  // The acceptor is bound to an ephemeral loopback port before the thread starts, so endpoint() is
  // usable as soon as the object exists.
  explicit SilentDaemon(std::chrono::milliseconds hold)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, hold] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n");
      std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      // 19 is the length of "Sec-WebSocket-Key: ", so at points at the first character of the key
      // value, which runs to the next CRLF.
      const auto at = request.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = request.substr(at, request.find("\r\n", at) - at);
      // The 101 answer carries the accept value derived from the client's key, so the client's
      // upgrade check passes and the open reaches the identity handshake.
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + net::ws_accept_for(key) + "\r\n\r\n";
      asio::write(socket, asio::buffer(answer));
      // SO_RCVTIMEO takes seconds and microseconds: a 10 s hold gives {10, 0}, and 1500 ms would
      // give {1, 500000}. Once it elapses the blocking read fails, which ends the loop.
      timeval limit{static_cast<time_t>(hold.count() / 1000), static_cast<suseconds_t>(hold.count() % 1000 * 1000)};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char sink[4096];
      boost::system::error_code ec;
      while (!ec) (void)socket.read_some(asio::buffer(sink), ec);  // until the client leaves, or the hold ends
    });
  }
  // Joining blocks until the thread's read loop ends, either on an error when the client leaves or
  // on the receive timeout.
  ~SilentDaemon() { thread_.join(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The 300 ms connect limit must also bound the wait for the daemon's identity reply. The daemon
// holds for 10 s, yet the open has to return an OutcomeFailed within 3 s whose message names the
// 300 ms limit.
TEST(TunnelOpenTest, AnIdentityReplyThatNeverComesEndsTheOpenByTheConnectLimit) {
  SilentDaemon daemon(10s);
  auto target = std::make_shared<TunnelTarget>();
  target->session = std::make_shared<DirectSession>(daemon.endpoint());
  target->guest_port = 8080;
  TunnelIdentity identity{};
  // SilentDaemon never answers the handshake, so these byte values do not affect the result;
  // setting verify_identity is what makes the open verified.
  identity.host_seed.fill(0x11);
  identity.vm_public_key.fill(0x22);
  target->verify_identity = identity;
  target->connect_timeout = 300ms;
  testing::IoThreads io;
  const auto started = std::chrono::steady_clock::now();
  // The open runs on a separate thread so the test can give up after 5 s rather than hang if the
  // limit is not kept.
  auto opened = std::async(std::launch::async, [&] { return io.run(open_tunnel(target)); });
  ASSERT_EQ(opened.wait_for(5s), std::future_status::ready) << "the open waited on past its limit";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  TunnelOpen result = opened.get();
  auto* outcome = std::get_if<ConnectionOutcome>(&result);
  ASSERT_NE(outcome, nullptr);
  auto* failed = std::get_if<OutcomeFailed>(outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.message, "the identity handshake timed out after 300 ms without the daemon's reply");
}

}  // namespace
}  // namespace zz::serve
