/*
 * Builds daemon sessions with the system adapters. attach_session first connects the region's
 * control plane, with any port override, then wraps that client in a control-plane backend for the
 * given id. It then builds a session whose port is the client's daemon port.
 */
#include "components/wiring/session/session_facades.hpp"

#include <memory>

#include "components/app/control/ops/backend.hpp"
#include "components/edges/adapters/system_adapters.hpp"
#include "components/wiring/control/facades.hpp"

namespace zz {

Result<session::DaemonSession> build_session_with_system_adapters(const session::SessionBuilder& builder) {
  adapters::SystemAdapters system;
  return builder.build(system);
}

boost::asio::awaitable<Result<session::DaemonSession>> attach_session(std::string zizorir_id, std::string endpoint,
                                                                      std::string agent_token, Region region,
                                                                      std::optional<std::uint16_t> port,
                                                                      std::optional<TimeSpan> request_timeout) {
  // A zero timeout is refused before any connection is made; an absent timeout leaves the
  // builder's default in place.
  if (request_timeout && request_timeout->is_zero()) {
    co_return fail(invalid_arg_error("request timeout must be positive"));
  }
  auto connecting = connect_control_plane_with_port(std::move(region), port);
  Result<control::SharedClient> client = co_await std::move(connecting);
  if (!client) co_return fail(std::move(client).error());
  // Read before the client moves into the backend. When no port was given, this is the control
  // plane's own daemon port, so the session and the backend agree.
  const std::uint16_t daemon_port = (*client)->daemon_port;
  auto backend = std::make_shared<control::ControlPlaneBackend>(std::move(zizorir_id), std::move(*client));
  session::SessionBuilder builder(std::move(endpoint), std::move(agent_token));
  builder.with_backend(std::move(backend));
  builder.port = daemon_port;
  if (request_timeout) builder.request_timeout = *request_timeout;
  co_return build_session_with_system_adapters(builder);
}

}  // namespace zz
