/*
 * Assembles a control-plane client for a region from a given environment. It checks the host
 * label, loads the region configuration, builds an HTTP client with the fixed timeout, and derives
 * the endpoint from the configuration. The signed transport takes over the configuration's
 * credentials, and the system adapters get a factory that builds signed S3 and STS services for
 * any region. The client shares a clock, an entropy source and the default daemon port, and
 * nothing is sent while it is built.
 */
#include "components/wiring/control/connect.hpp"

#include <memory>
#include <utility>

#include "components/edges/adapters/os_entropy.hpp"
#include "components/edges/adapters/runtime_clock.hpp"
#include "components/edges/adapters/system_adapters.hpp"
#include "components/edges/control/region_config.hpp"
#include "components/edges/control/signed_aws_services.hpp"
#include "components/edges/control/signed_transport.hpp"

namespace zz::control {

boost::asio::awaitable<Result<SharedClient>> connect_control_plane_in(Region region, aws::Environment env) {
  ZZ_CO_CHECK(check_region_host_label(region));
  auto config = load_region_config(region, env);
  if (!config) co_return fail(std::move(config).error());
  auto http = build_control_http_client(kControlTimeoutSecs, *config);
  if (!http) co_return fail(std::move(http).error());
  // The endpoint comes from the loaded configuration's settings for the control plane's service id
  // and prefix in this region.
  std::string endpoint = config->endpoint(kControlServiceId, kControlEndpointPrefix, region_name(region));

  auto transport = std::make_shared<SignedControlTransport>(std::move(endpoint), region,
                                                             std::move(config->credentials), std::move(*http));
  // The S3 and STS clients the adapters hand out read the same environment as this client.
  auto system = std::make_shared<adapters::SystemAdapters>(
      [env = std::move(env)](Region r) { return make_signed_aws_services(std::move(r), env); });
  auto client = std::make_shared<ControlPlaneClient>(ControlPlaneClient{
      std::move(region), std::move(transport), std::make_shared<adapters::RuntimeClock>(),
      std::make_shared<adapters::OsEntropy>(), std::move(system), kDefaultDaemonPort});
  co_return SharedClient(std::move(client));
}

// Reads the settings from the process environment at call time.
boost::asio::awaitable<Result<SharedClient>> connect_control_plane(Region region) {
  co_return co_await connect_control_plane_in(std::move(region), aws::Environment::process());
}

}  // namespace zz::control
