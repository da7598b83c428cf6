/*
 * Names egress postures and builds daemon sessions. The builder refuses an endpoint carrying user
 * info and fills the transport and clock from the adapters when they are unset. It adds a proxy
 * token cache only when a backend was given, and packs all shared state into one SessionShared
 * that every clone points to.
 */
#include "components/app/session/daemon_session.hpp"

#include "components/app/session/proxy_tokens.hpp"

namespace zz::session {

std::string_view egress_posture_name(EgressPosture posture) {
  switch (posture) {
    case EgressPosture::Open: return "open";
    case EgressPosture::Unsealed: return "unsealed";
    case EgressPosture::BestEffort: return "best-effort";
    case EgressPosture::Sealed: return "sealed";
  }
  // Reached only for a value outside the four enumerators, which reads as "unsealed".
  return "unsealed";
}

namespace {

// Whether the endpoint's authority (after any scheme, before the path) carries user info. Such an
// endpoint would be quoted whole in wire errors, credentials included, so it is refused when the
// session is made, without repeating it.
bool has_user_info(std::string_view endpoint) {
  if (const std::size_t scheme = endpoint.find("://"); scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
  const std::string_view authority = endpoint.substr(0, endpoint.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

std::optional<std::uint64_t> DaemonSession::proxy_mint_count() const {
  if (!shared_->proxy) return std::nullopt;
  return shared_->proxy->mint_count();
}

Result<DaemonSession> SessionBuilder::build(Adapters& adapters) const {
  // Checked first, so a refused endpoint never reaches the adapters.
  if (has_user_info(endpoint)) {
    return fail(invalid_arg_error(
        "the endpoint carries user info (a name or password before \"@\"), which is not sent and would show in "
        "error messages; give the endpoint as host[:port] or http(s)://host[:port] and pass credentials as the "
        "agent token"));
  }
  std::shared_ptr<DaemonTransport> built_transport = transport;
  // A given transport is used as is; otherwise the adapters make one, and a failure there ends the
  // build.
  if (!built_transport) built_transport = ZZ_TRY(adapters.daemon_transport(endpoint, request_timeout));
  std::shared_ptr<Clock> built_clock = clock_ ? clock_ : adapters.clock();
  std::shared_ptr<ProxyTokenCache> proxy;
  // Without a backend the session is direct: proxy() is empty and proxy_mint_count returns none.
  if (backend_) proxy = std::make_shared<ProxyTokenCache>(backend_, built_clock, port, kTokenRefreshAfter);
  auto shared = std::make_shared<SessionShared>(endpoint);
  shared->agent_token = agent_token;
  shared->request_timeout = request_timeout;
  shared->transport = std::move(built_transport);
  shared->proxy = std::move(proxy);
  shared->clock = std::move(built_clock);
  return DaemonSession(std::move(shared), port, egress_posture);
}

}  // namespace zz::session
