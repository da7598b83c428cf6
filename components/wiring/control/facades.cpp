#include "components/wiring/control/facades.hpp"

#include <memory>

#include "components/app/control/model/launch_check.hpp"
#include "components/wiring/control/connect.hpp"

namespace zz {

boost::asio::awaitable<Result<control::SharedClient>> connect_control_plane_with_port(
    Region region, std::optional<std::uint16_t> port) {
  auto client = co_await control::connect_control_plane(std::move(region));
  if (!client || !port) co_return std::move(client);
  if (auto checked = control::check_port_number("port", *port); !checked) co_return fail(std::move(checked).error());
  // The client is not shared with anyone yet; the copy with the port is what gets shared.
  auto with_port = std::make_shared<control::ControlPlaneClient>(**client);
  with_port->daemon_port = *port;
  co_return control::SharedClient(std::move(with_port));
}

}  // namespace zz
