/*
 * Implements DaemonServeSession's two asynchronous calls. Tunnel subprotocols come from the
 * session and its own port, and forward headers carry a proxy token minted per port through the
 * session's token cache.
 */
#include "components/wiring/serve/serve_session.hpp"

#include "components/app/session/proxy_tokens.hpp"

namespace zz {
namespace asio = boost::asio;

namespace {

asio::awaitable<Result<serve::HeaderPairs>> headers_for(std::shared_ptr<session::ProxyTokenCache> cache,
                                                       std::uint16_t port) {
  // A session with no proxy cache is not proxied, so its forwards get an empty header list and no
  // token is minted.
  if (!cache) co_return serve::HeaderPairs{};
  auto minting = session::proxy_token_for_port(std::move(cache), port);
  auto token = co_await std::move(minting);
  if (!token) co_return fail(std::move(token).error());
  co_return session::with_proxy_port_header(*token, port);
}

}  // namespace

asio::awaitable<Result<std::optional<std::vector<std::string>>>> DaemonServeSession::tunnel_subprotocols() {
  return session::proxy_connect_subprotocols(session_, session_.port());
}

asio::awaitable<Result<serve::HeaderPairs>> DaemonServeSession::forward_headers(std::uint16_t port) {
  return headers_for(session_.proxy(), port);
}

}  // namespace zz
