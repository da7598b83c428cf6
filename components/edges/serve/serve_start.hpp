// Starting a tunnel's or a forward's loop: bind the listener, make the handle's signals, and spawn
// the loop as a detached task that records its outcome in the handle before it sets `done`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "components/core/prelude/serve.hpp"
#include "components/edges/serve/serve_handle.hpp"
#include "components/edges/serve/forward_connection.hpp"
#include "components/edges/serve/tunnel_connection.hpp"

namespace zz::serve {

using TunnelHandle = ServeHandle<TunnelReport>;

Result<std::shared_ptr<TunnelHandle>> start_tunnel_loop(SocketAddress listen_address,
                                                        std::shared_ptr<const TunnelTarget> target,
                                                        std::optional<std::uint32_t> max_connections);

using PortForwardHandle = ServeHandle<PortForwardReport>;

// The listener is bound at the config's local address.
Result<std::shared_ptr<PortForwardHandle>> start_port_forward_loop(ForwardConfig config,
                                                                   net::HttpClientOptions client_options,
                                                                   net::TlsContext tls,
                                                                   std::optional<std::uint32_t> max_connections);

}  // namespace zz::serve
