// The session backend over the control plane: every mint is a fresh CreateZizorirAuthToken call
// for one VM; caching and serialising mints is the session's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/app/control/model/client.hpp"
#include "components/core/prelude/session_port.hpp"

namespace zz::control {

class ControlPlaneBackend final : public SessionBackend {
 public:
  ControlPlaneBackend(std::string zizorir_id, SharedClient client)
      : zizorir_id_(std::move(zizorir_id)), client_(std::move(client)) {}

  // A token for the client's daemon port.
  boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token() override;
  // One port entry per given port, in order; the port header still names the daemon port.
  boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token_for_ports(std::vector<std::uint16_t> ports) override;

  const std::string& zizorir_id() const { return zizorir_id_; }

 private:
  std::string zizorir_id_;
  SharedClient client_;
};

}  // namespace zz::control
