// The control-plane client of one region: what every control operation takes. Built once per
// region (connect_control_plane) and shared by reference count; it does not change once shared.
#pragma once

#include <cstdint>
#include <memory>

#include "components/core/prelude/control_port.hpp"
#include "components/core/prelude/ports.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::control {

inline constexpr std::uint16_t kDefaultDaemonPort = 9000;

struct ControlPlaneClient {
  Region region;
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Entropy> entropy;
  std::shared_ptr<Adapters> adapters;
  std::uint16_t daemon_port = kDefaultDaemonPort;
};

using SharedClient = std::shared_ptr<const ControlPlaneClient>;

}  // namespace zz::control
