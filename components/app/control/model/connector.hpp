// Network connectors of a launch: the managed connectors' ARNs, the shape of a customer-managed
// connector ARN, and how the egress options resolve into connectors and an egress posture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::control {

// The service's managed connectors a launch may ask for.
enum class IngressConnector : std::uint8_t { AllIngress, HttpIngress, ShellIngress, InternetEgress };

// "ALL_INGRESS", "HTTP_INGRESS", "SHELL_INGRESS", "INTERNET_EGRESS".
std::string_view ingress_connector_name(IngressConnector c);

// The egress posture of a launch. Sealed is never produced from launch options.
enum class EgressPosture : std::uint8_t { Open, Unsealed, BestEffort, Sealed };

// "open", "unsealed", "best-effort", "sealed".
std::string_view egress_posture_name(EgressPosture p);

// "arn:aws:lambda:{region}:aws:network-connector:aws-network-connector:{name}".
std::string managed_connector_arn(const Region& region, IngressConnector c);

// arn:aws:lambda:{region}:{12 digits}:network-connector:{id}[:{version}], where the id is ASCII
// letters, digits, "_" and "-", and the version is digits without a leading zero.
bool parse_connector_arn(std::string_view arn, std::string_view region_name);

Error connector_arn_error(std::string_view region_text);
Error egress_conflict_error();

// At most 10 connectors in either list.
Status check_connector_count(std::string_view member, std::size_t count);
// One customer-managed connector ARN of the launch region.
Status check_egress_connectors(std::string_view arn, const Region& region);

// The egress options of a launch. Without a region, each ARN is checked against the region it
// names itself.
Result<EgressPosture> resolve_egress(bool egress, const std::vector<std::string>& connectors,
                                     bool deny_egress, const std::optional<Region>& region);

}  // namespace zz::control
