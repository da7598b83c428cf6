// The core's builders that turn plain values into ready-made clients for the Python classes.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/core/prelude/region.hpp"

namespace zz {

// The region's control-plane client, its daemon port replaced when one is given. The port is
// checked only once the client is built, so a configuration that does not load is reported first.
boost::asio::awaitable<Result<control::SharedClient>> connect_control_plane_with_port(
    Region region, std::optional<std::uint16_t> port);

}  // namespace zz
