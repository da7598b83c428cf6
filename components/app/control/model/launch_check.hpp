// Every member of a RunZizorir request, checked locally against the service model before anything
// is sent: the service accepts some wrong launches and fails them only after the VM has run and
// billed. Also the identifier check that every call by VM or image identifier runs first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/app/control/model/connector.hpp"
#include "components/app/control/model/logging_choice.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::control {

// The members of one launch as the checks read them.
struct RunZizorirRequest {
  std::string image_identifier;
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> client_token;
  std::vector<IngressConnector> connectors;
  std::vector<std::string> egress_connector_arns;  // customer-managed
  LoggingChoice logging;
  std::uint32_t maximum_duration_seconds = 3600;
  std::uint32_t max_idle_seconds = 600;
};

// What the body's "ingressNetworkConnectors" and "egressNetworkConnectors" hold.
struct ConnectorArns {
  std::vector<std::string> ingress;
  std::vector<std::string> egress;
};

// The ZizorirIdentifier and ZizorirImageIdentifier shapes: 1 to 256 bytes.
Status check_identifier(std::string_view member, std::string_view identifier);

// The first refusal, in the order the service model's members are checked, or the connector ARNs.
Result<ConnectorArns> check_launch_request(const Region& region, const RunZizorirRequest& request);

// The PortNumber shape: 1 to 65535.
Status check_port_number(std::string_view member, std::uint16_t port);

// How many bytes the "env" member adds to the run-hook payload {"agent_token":...,"env":{...}}.
std::uint64_t launch_env_payload_bytes(std::string_view agent_token,
                                       const std::map<std::string, std::string>& env);

// The agent images' hook timeouts: 30 seconds each, within both ranges.
RunHookTimeout check_run_hook_timeout_default();
BuildHookTimeout check_build_hook_timeout_default();

}  // namespace zz::control
