// The accept loops of tunnels and port forwards: each accepted connection runs as a task of its
// own in the loop's join set and is counted into the report as it finishes. A loop accepts until
// it is stopped, reaches its limit or its listener fails, then drains its open connections,
// aborting them once the cut signal comes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "components/core/prelude/serve.hpp"
#include "components/edges/serve/serve_handle.hpp"
#include "components/edges/serve/forward_connection.hpp"
#include "components/edges/serve/tunnel_connection.hpp"

namespace zz::serve {

boost::asio::awaitable<TunnelReport> serve_tunnel(boost::asio::ip::tcp::acceptor listener,
                                                  std::shared_ptr<const TunnelTarget> target,
                                                  std::optional<std::uint32_t> max_connections,
                                                  SignalChannel::Receiver stop, SignalChannel::Receiver cut);

// The forwarder's HTTP client is built first (sharing `tls` when given); an Error when it cannot be.
boost::asio::awaitable<Result<PortForwardReport>> serve_port_forward(boost::asio::ip::tcp::acceptor listener,
                                                                     ForwardConfig config,
                                                                     net::HttpClientOptions client_options,
                                                                     net::TlsContext tls,
                                                                     std::optional<std::uint32_t> max_connections,
                                                                     SignalChannel::Receiver stop,
                                                                     SignalChannel::Receiver cut);

}  // namespace zz::serve
