/*
 * Starts tunnels and port forwards over a daemon session, after first refusing a session whose
 * HTTP client was made before a fork. Both starts wrap the session in a DaemonServeSession. When
 * the transport is HTTP, they copy the TLS trust and connect timeout from the session's client,
 * then hand the assembled target or config to the serve loop. Without an HTTP transport, a tunnel
 * loads a fresh default TLS context, while a forward keeps default options and an empty TLS
 * context.
 */
#include "components/wiring/serve/serve_facades.hpp"

#include "components/edges/serve/listen_address.hpp"
#include "components/edges/serve/serve_start.hpp"
#include "components/edges/session/http_daemon_transport.hpp"
#include "components/wiring/serve/serve_session.hpp"

namespace zz {

namespace {

// Null when the session's transport is not the HTTP one, and each caller below then has no client
// settings to reuse.
const session::HttpDaemonTransport* http_transport(const session::DaemonSession& session) {
  return dynamic_cast<const session::HttpDaemonTransport*>(session.transport().get());
}

// A session made before the process forked belongs to the parent: the child binds nothing for it.
Status refuse_after_fork(const session::DaemonSession& session) {
  const auto* http = http_transport(session);
  if (http && http->client().made_before_fork()) {
    return fail(ErrorKind::Precondition,
                "this session was made before the process forked, and sessions do not survive a fork: make it "
                "after the fork, in the process that uses it, or start processes with the 'spawn' method");
  }
  return {};
}

// The trust and connect limit of the session's own HTTP client, so a tunnel reaches the endpoint
// exactly as the session's requests do.
void reuse_client_settings(const session::DaemonSession& session, serve::TunnelTarget& target) {
  if (const auto* http = http_transport(session)) {
    target.tls = http->client().tls_context();
    target.connect_timeout = http->client().options().connect_timeout;
  }
}

}  // namespace

Result<serve::SocketAddress> listen_address_of(std::optional<std::string_view> bind) {
  return serve::parse_listen_address(bind);
}

Result<std::shared_ptr<TunnelHandle>> start_tunnel(session::DaemonSession session, TunnelStart start) {
  // Checked before the session is moved into the serving wrapper, so a refused session is never
  // bound or wrapped.
  if (auto refused = refuse_after_fork(session); !refused) return fail(std::move(refused).error());
  auto target = std::make_shared<serve::TunnelTarget>();
  reuse_client_settings(session, *target);
  // If no HTTP transport supplied the trust, a default TLS configuration is loaded here, and a
  // failure to load it aborts the start before anything binds.
  if (!target->tls) {
    auto tls = net::make_tls_context(net::TlsConfig{});
    if (!tls) return fail(ErrorKind::Unexpected, "could not load the TLS trust store: " + tls.error().text);
    target->tls = std::move(*tls);
  }
  target->session = std::make_shared<DaemonServeSession>(std::move(session));
  target->guest_port = start.guest_port;
  target->verify_identity = start.verify_identity;
  // Derived after verify_identity is stored, so the keys always match the identity that the target
  // carries.
  target->identity_keys = serve::identity_static_keys(target->verify_identity);
  return serve::start_tunnel_loop(start.listen_address, std::move(target), start.max_connections);
}

Result<std::shared_ptr<PortForwardHandle>> start_port_forward(session::DaemonSession session, ForwardStart start) {
  if (auto refused = refuse_after_fork(session); !refused) return fail(std::move(refused).error());
  // The forwarder reaches the endpoint with the trust and connect limit of the session's client.
  net::HttpClientOptions options;
  net::TlsContext tls;
  if (const auto* http = http_transport(session)) {
    options.tls = http->client().options().tls;
    options.connect_timeout = http->client().options().connect_timeout;
    tls = http->client().tls_context();
  }
  serve::ForwardConfig config;
  config.session = std::make_shared<DaemonServeSession>(std::move(session));
  // The exchange timeout is the serve layer's fixed constant and is not taken from the session.
  config.exchange_timeout = serve::kExchangeTimeout;
  config.local_address = start.listen_address;
  config.guest_port = start.guest_port;
  return serve::start_port_forward_loop(std::move(config), std::move(options), std::move(tls), start.max_connections);
}

}  // namespace zz
