#include "components/edges/serve/listen_address.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zz::serve {
namespace {

TEST(ListenAddressTest, LiteralAddressesOnly) {
  EXPECT_EQ(socket_address_text(*parse_listen_address(std::nullopt)), "127.0.0.1:0");
  EXPECT_EQ(socket_address_text(*parse_listen_address("[::1]:0")), "[::1]:0");
  EXPECT_EQ(socket_address_text(*parse_listen_address("0.0.0.0:8080")), "0.0.0.0:8080");
  // Host names, a missing port, an unbracketed or portless IPv6 address, port 65536, the short
  // IPv4 form and an empty string all fail as InvalidArg with the same message shape.
  for (const char* bad : {"localhost:8080", "127.0.0.1", "::1:80", "[::1]", "127.0.0.1:65536", "127.1:80", ""}) {
    auto r = parse_listen_address(std::string_view(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message, "\"" + std::string(bad) +
                                     "\" is not a local address to listen on, such as 127.0.0.1:0: invalid socket "
                                     "address syntax");
  }
}

TEST(ListenAddressTest, BindsAndRefusesATakenPort) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which listener_local_address then reports as nonzero.
  auto first = bind_local_listener(io.get_executor(), *parse_listen_address(std::nullopt));
  ASSERT_TRUE(first);
  auto bound = listener_local_address(*first);
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port(), 0);
  // Binding the exact address just taken must fail while the first listener is still open.
  auto second = bind_local_listener(io.get_executor(), *bound);
  ASSERT_FALSE(second);
  const std::string& m = second.error().message;
  EXPECT_EQ(m.rfind("could not bind " + socket_address_text(*bound) + ": ", 0), 0u) << m;
  EXPECT_NE(m.find(". Another process is probably already listening there; pass a different local port."), std::string::npos);
}

}  // namespace
}  // namespace zz::serve
