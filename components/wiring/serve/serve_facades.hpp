// The composition root of tunnels and port forwards: a daemon session's clone seen through the
// serving port, and the starts that bind a listener and spawn a loop for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/serve.hpp"
#include "components/core/prelude/tunnel_identity.hpp"
#include "components/edges/serve/serve_handle.hpp"

namespace zz {

using TunnelHandle = serve::ServeHandle<serve::TunnelReport>;
using PortForwardHandle = serve::ServeHandle<serve::PortForwardReport>;

// The address a `bind` text names; 127.0.0.1 port 0 when there is none.
Result<serve::SocketAddress> listen_address_of(std::optional<std::string_view> bind);

struct TunnelStart {
  serve::SocketAddress listen_address;
  std::uint16_t guest_port = 0;
  std::optional<TunnelIdentity> verify_identity;
  std::optional<std::uint32_t> max_connections;
};

// Binds the listener and spawns the tunnel's loop over `session` (a clone: the caller's hold on
// any sandbox lock is already gone).
Result<std::shared_ptr<TunnelHandle>> start_tunnel(session::DaemonSession session, TunnelStart start);

struct ForwardStart {
  serve::SocketAddress listen_address;
  std::uint16_t guest_port = 0;
  std::optional<std::uint32_t> max_connections;
};

// Binds the listener and spawns the forward's loop over `session` (a clone, as for a tunnel).
Result<std::shared_ptr<PortForwardHandle>> start_port_forward(session::DaemonSession session, ForwardStart start);

}  // namespace zz
