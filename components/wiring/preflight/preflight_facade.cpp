/*
 * Runs the preflight checks with the process environment as the variable reader and
 * connect_control_plane as the client factory, and passes the optional region through unchanged.
 */
#include "components/wiring/preflight/preflight_facade.hpp"

#include "components/edges/adapters/environment.hpp"
#include "components/wiring/control/connect.hpp"

namespace zz {

boost::asio::awaitable<preflight::PreflightReport> run_system_preflight(std::optional<Region> region) {
  return preflight::run_preflight_checks(
      std::move(region), [](std::string_view name) { return adapters::read_env_var(name); },
      [](Region r) { return control::connect_control_plane(std::move(r)); });
}

}  // namespace zz
