// Watching a local client's socket without reading it: each way a client can behave, over a real
// loopback connection, and the wait that ends when it goes.
#include "components/edges/serve/local_watch.hpp"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "io_threads.hpp"

namespace zz::serve {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: the acceptor listens on an ephemeral port, the client connects, and
// the accepted socket becomes server. The acceptor closes when the constructor returns, while both
// ends of the pair stay open.
struct Pair {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

// Linger on with a zero timeout makes close abort the connection, so the peer sees a reset rather
// than an orderly close.
void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// One client behaviour and what local_client_gone_now should report afterwards; nullopt means the
// client still counts as present.
struct Case {
  const char* name;
  std::function<void(tcp::socket&)> client_does;
  std::optional<LocalGone> seen;
};

// Silence and unread bytes alone do not count as the client going. A close, a shutdown of the
// sending side or a reset is still seen when bytes sent before it sit unread in front of it.
TEST(LocalWatchTest, SeesACloseOrAResetBehindUnreadBytesAndNothingElse) {
  const std::vector<Case> cases{
      {"connected and silent", [](tcp::socket&) {}, std::nullopt},
      {"sent bytes nobody read", [](tcp::socket& c) { asio::write(c, asio::buffer("GET / HTTP/1.1\r\n", 16)); },
       std::nullopt},
      {"closed", [](tcp::socket& c) { c.close(); }, LocalGone::Closed},
      {"shut down its sending side", [](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); }, LocalGone::Closed},
      {"sent bytes, then closed",
       [](tcp::socket& c) {
         asio::write(c, asio::buffer("abc", 3));
         c.close();
       },
       LocalGone::Closed},
      {"reset", [](tcp::socket& c) { reset(c); }, LocalGone::Reset},
      {"sent bytes, then reset",
       [](tcp::socket& c) {
         asio::write(c, asio::buffer("abc", 3));
         reset(c);
       },
       LocalGone::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    c.client_does(pair.client);
    // Without this pause the check could run before the FIN or RST arrives and report nothing.
    std::this_thread::sleep_for(50ms);  // the client's segments reach the server's socket
    EXPECT_EQ(local_client_gone_now(pair.server.native_handle()), c.seen);
    if (c.seen) {
      // Nothing was taken from the socket: unread bytes are still there to read.
      EXPECT_EQ(local_client_gone_now(pair.server.native_handle()), c.seen);
    }
  }
}

// The wait runs on a single IO thread. With unread bytes waiting it must still be pending after
// 300 ms, then finish within a second of the client closing or resetting, reporting which of the
// two it saw.
TEST(LocalWatchTest, TheWaitEndsSoonAfterTheClientGoesAndNotBefore) {
  testing::IoThreads io(1);
  for (const bool resets : {false, true}) {
    SCOPED_TRACE(resets ? "reset" : "closed");
    Pair pair;
    asio::write(pair.client, asio::buffer("unread", 6));
    // use_future turns the coroutine's result into a std::future that the test thread can wait on
    // with a timeout.
    auto waiting = asio::co_spawn(io.executor(), local_client_gone(pair.server.native_handle()), asio::use_future);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    const auto left = std::chrono::steady_clock::now();
    if (resets) {
      reset(pair.client);
    } else {
      pair.client.close();
    }
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), resets ? LocalGone::Reset : LocalGone::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  }
}

}  // namespace
}  // namespace zz::serve
