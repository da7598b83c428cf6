/*
 * Turns a caller's bind text into a socket address, binds a listening TCP acceptor on it, and
 * reads back the address the acceptor actually got. parse_listen_address accepts only a literal
 * IPv4 "a.b.c.d:port" or a bracketed IPv6 "[addr]:port", with no name lookup. bind_local_listener
 * opens, sets address reuse, binds and listens in that order, turning any failed step into one
 * InvalidArg error. listener_local_address then reports the bound endpoint, which carries the
 * system-chosen port when port 0 was asked for.
 */
#include "components/edges/serve/listen_address.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/codec/text.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<SocketAddress> literal_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  // Repeats the split's choice, so the host is parsed as IPv6 only when it came from brackets.
  // Text cannot be empty here, because empty text has no colon and returned earlier.
  if (text.front() == '[') {
    // No zone ids: a listen address is a plain address.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return SocketAddress(address, static_cast<std::uint16_t>(value));
}

}  // namespace

Result<SocketAddress> parse_listen_address(std::optional<std::string_view> bind) {
  // No bind text means loopback with port 0, so the system picks a free port at bind time.
  if (!bind) return SocketAddress(asio::ip::address_v4::loopback(), 0);
  if (auto address = literal_socket_address(*bind)) return *address;
  return fail(ErrorKind::InvalidArg, codec::cat(codec::quote(*bind),
                                                " is not a local address to listen on, such as 127.0.0.1:0: "
                                                "invalid socket address syntax"));
}

// The lambda captures ec by reference, so each refusal reports the error of the step that just
// failed; on that path the acceptor is closed as it goes out of scope.
Result<tcp::acceptor> bind_local_listener(asio::any_io_executor ex, const SocketAddress& address) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  auto refuse = [&] {
    return fail(ErrorKind::InvalidArg,
                codec::cat("could not bind ", socket_address_text(address), ": ", ec.message(),
                           ". Another process is probably already listening there; pass a different local port."));
  };
  listener.open(address.protocol(), ec);
  if (ec) return refuse();
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return refuse();
  listener.bind(address, ec);
  if (ec) return refuse();
  listener.listen(128, ec);
  if (ec) return refuse();
  return listener;
}

Result<SocketAddress> listener_local_address(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto address = listener.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Unexpected, codec::cat("the listener has no address: ", ec.message()));
  return address;
}

}  // namespace zz::serve
