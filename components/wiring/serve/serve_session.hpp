// The serving port over a daemon session: its endpoint and agent token read when a connection
// opens, and its proxy tokens from the session's own cache.
#pragma once

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/serve_port.hpp"

namespace zz {

class DaemonServeSession final : public serve::ServeSession {
 public:
  explicit DaemonServeSession(session::DaemonSession session) : session_(std::move(session)) {}

  std::string endpoint() const override { return session_.endpoint(); }
  std::string agent_token() const override { return session_.agent_token(); }
  bool proxied() const override { return session_.proxy() != nullptr; }
  std::uint64_t mint_count() const override { return session_.proxy_mint_count().value_or(0); }
  boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> tunnel_subprotocols() override;
  boost::asio::awaitable<Result<serve::HeaderPairs>> forward_headers(std::uint16_t port) override;

 private:
  session::DaemonSession session_;
};

}  // namespace zz
