// One tunnelled connection: the WebSocket to the daemon opened for it (with the identity handshake
// of a verified tunnel), and the pump that copies bytes both ways until one side ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "components/core/prelude/serve.hpp"
#include "components/core/prelude/serve_port.hpp"
#include "components/core/prelude/tunnel_identity.hpp"
#include "platform/net/tls.hpp"
#include "platform/net/websocket.hpp"
#include "platform/noise/noise.hpp"

namespace zz::serve {

// What every connection of one tunnel shares, read and never changed.
struct TunnelTarget {
  std::shared_ptr<ServeSession> session;
  std::uint16_t guest_port = 0;
  std::optional<TunnelIdentity> verify_identity;
  // The identity's static keys, loaded once for every connection's handshake; none when the
  // identity's keys cannot agree, and then each connection fails as it builds its handshake.
  std::shared_ptr<const noise::StaticKeys> identity_keys;
  net::TlsContext tls;  // the trust the session's HTTP client verifies the endpoint with
  // Bounds the connect and upgrade, and then the identity handshake.
  std::chrono::milliseconds connect_timeout{30'000};
};

struct TunnelChannel {
  net::WebSocket socket;
  std::optional<noise::Transport> transport;  // none: an unverified tunnel
  bool daemon_end_of_stream = false;
};

// A channel, or an early end: Failed, or the Clean or Refused of a close during the handshake.
using TunnelOpen = std::variant<TunnelChannel, ConnectionOutcome>;

// The static keys of `identity`'s handshakes (none without an identity, or when its keys cannot agree).
std::shared_ptr<const noise::StaticKeys> identity_static_keys(const std::optional<TunnelIdentity>& identity);

boost::asio::awaitable<TunnelOpen> open_tunnel(std::shared_ptr<const TunnelTarget> target);

// Opens the connection's WebSocket, watching the local client meanwhile, copies bytes both ways
// (after the local end of file, what the daemon still answers until its close), and answers how it
// ended. A failed connection, and a verified one after an end that proves nothing sound, reset the
// local socket.
boost::asio::awaitable<ConnectionOutcome> pump_tunnel_connection(boost::asio::ip::tcp::socket local,
                                                                 std::shared_ptr<const TunnelTarget> target);

}  // namespace zz::serve
