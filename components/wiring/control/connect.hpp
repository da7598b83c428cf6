// Building the control-plane client of one region. Nothing is sent: a client can be built
// without working credentials, and the first call (or the credentials probe) finds out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/aws/environment.hpp"

namespace zz::control {

// The service id and endpoint prefix of the control plane, as the endpoint settings name them.
inline constexpr std::string_view kControlServiceId = "LAMBDA";
inline constexpr std::string_view kControlEndpointPrefix = "lambda";
inline constexpr std::uint32_t kControlTimeoutSecs = 60;

// InvalidArg when the region's name is not a host label (before anything else); then the errors
// of load_region_config and build_control_http_client.
boost::asio::awaitable<Result<SharedClient>> connect_control_plane(Region region);
// The same, reading the settings from `env` instead of the process environment.
boost::asio::awaitable<Result<SharedClient>> connect_control_plane_in(Region region, aws::Environment env);

}  // namespace zz::control
