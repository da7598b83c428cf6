// The local client of a tunnel connection, watched while nothing else reads its socket: while the
// connection opens (what it sends meanwhile is held for the open tunnel), and while the pump waits
// on the daemon. A close before it asked anything, or a reset, says it went away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "components/edges/serve/tunnel_rules.hpp"

namespace zz::serve {

// What the local client did while its connection opened.
struct Opening {
  std::vector<std::uint8_t> held;   // what it sent, at most kHeldWhileOpening bytes
  bool ended = false;               // it ended its sending side after `held`
  std::optional<std::string> gone;  // it went away, and how
};

// What the local client may send while its connection opens: held, and relayed once the tunnel is
// open (and, when verified, proven). More waits in the socket.
inline constexpr std::size_t kHeldWhileOpening = kUnverifiedReadBytes;

// How the local client went away, when its socket says it has (a reset, or a hang-up).
std::optional<std::string> local_gone(boost::asio::ip::tcp::socket& local);

// Reads what the client sends while the connection opens, so that its close (a plain close before
// it asked anything) or its reset is seen at once. Returns only when the client went away, or when
// cancelled.
boost::asio::awaitable<void> watch_opening(boost::asio::ip::tcp::socket& local, Opening& o);

}  // namespace zz::serve
