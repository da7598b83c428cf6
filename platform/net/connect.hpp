// Opening a ByteStream to host:port, plain or over TLS. Each stream gets a strand of its own, which
// is its executor: every operation on it and every watchdog for it runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/byte_stream.hpp"
#include "platform/net/error.hpp"
#include "platform/net/tls.hpp"

namespace zz::net {

struct ConnectTarget {
  std::string host;  // a name, an IPv4 literal or an IPv6 literal without brackets
  std::uint16_t port = 0;
};

// Resolves and connects within `timeout` (kind Timeout after it; Resolve or Connect otherwise).
boost::asio::awaitable<NetResult<ByteStream>> connect_tcp(boost::asio::any_io_executor ex, ConnectTarget target,
                                                          std::chrono::milliseconds timeout);

// Connects and completes a verified TLS handshake within `timeout`: SNI for names, the peer's
// certificate checked against `tls`'s trust anchors and against the host name (or IP address).
boost::asio::awaitable<NetResult<ByteStream>> connect_tls(boost::asio::any_io_executor ex, ConnectTarget target,
                                                          TlsContext tls, std::chrono::milliseconds timeout);

// A connected TCP socket (an accepted one, say) as a ByteStream on a strand of its own, made from
// the socket's executor.
NetResult<ByteStream> adopt_tcp(boost::asio::ip::tcp::socket socket);

// What runs on the TCP connection before the TLS handshake starts (a proxy's CONNECT exchange).
using TcpPrelude = std::function<boost::asio::awaitable<NetResult<void>>(boost::asio::ip::tcp::socket&)>;

// connect_tls, but the TCP connection goes to `hop` and `prelude` runs on it before the handshake
// with `target`; all of it within `timeout`.
boost::asio::awaitable<NetResult<ByteStream>> connect_tls_through(boost::asio::any_io_executor ex, ConnectTarget hop,
                                                                  TcpPrelude prelude, ConnectTarget target,
                                                                  TlsContext tls, std::chrono::milliseconds timeout);

}  // namespace zz::net
