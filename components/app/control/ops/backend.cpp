/*
 * Turns the session backend's two mint requests into CreateZizorirAuthToken calls for this
 * backend's VM. Each public method builds its list of port entries. It then hands that list, with
 * copies of the VM id and the shared client, to one helper, which awaits the mint and converts the
 * token into proxy headers.
 */
#include "components/app/control/ops/backend.hpp"

#include "components/app/control/ops/auth_token.hpp"

namespace zz::control {
namespace {

// Holds the client for the whole mint, so the backend may be dropped while a mint runs.
boost::asio::awaitable<Result<ProxyHeaders>> mint(SharedClient client, std::string id,
                                                  std::vector<AllowedPort> ports) {
  auto token = co_await create_zizorir_auth_token(*client, std::move(id), std::move(ports));
  if (!token) co_return fail(std::move(token).error());
  co_return proxy_headers_of(*token);
}

}  // namespace

boost::asio::awaitable<Result<ProxyHeaders>> ControlPlaneBackend::mint_proxy_token() {
  // The single entry is the daemon port, read from the client at the moment of the call.
  std::vector<AllowedPort> ports{AllowedPort{AllowedPort::Port{client_->daemon_port}}};
  return mint(client_, zizorir_id_, std::move(ports));
}

boost::asio::awaitable<Result<ProxyHeaders>> ControlPlaneBackend::mint_proxy_token_for_ports(
    std::vector<std::uint16_t> ports) {
  std::vector<AllowedPort> entries;
  entries.reserve(ports.size());
  // Each port becomes one Port entry, in the given order. Nothing is checked here:
  // create_zizorir_auth_token checks the entries.
  for (std::uint16_t port : ports) entries.push_back(AllowedPort{AllowedPort::Port{port}});
  return mint(client_, zizorir_id_, std::move(entries));
}

}  // namespace zz::control
