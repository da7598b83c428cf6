// The local address a tunnel or forward listens on, and binding it.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "components/core/prelude/serve.hpp"

namespace zz::serve {

// A literal socket address ("127.0.0.1:0", "[::1]:8080"); none gives 127.0.0.1 port 0. Anything
// else is InvalidArg, quoting the caller's text.
Result<SocketAddress> parse_listen_address(std::optional<std::string_view> bind);

// A listening socket on `address` (SO_REUSEADDR, backlog 128), made on `ex`.
Result<boost::asio::ip::tcp::acceptor> bind_local_listener(boost::asio::any_io_executor ex, const SocketAddress& address);

// The address the listener got (with the port the system picked).
Result<SocketAddress> listener_local_address(const boost::asio::ip::tcp::acceptor& listener);

}  // namespace zz::serve
