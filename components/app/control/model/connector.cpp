/*
 * Names managed network connectors and validates the customer-managed ones for a launch. Managed
 * connectors get fixed names and ARNs. Customer-managed ARNs are cut at colons by split_colons and
 * checked piece by piece in parse_connector_arn. resolve_egress applies the checks in this order:
 * conflicting flags, internet egress together with customer connectors, each ARN, then the list
 * length. It then maps the flags to an egress posture.
 */
#include "components/app/control/model/connector.hpp"

#include "components/app/control/model/service_paths.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

using codec::cat;

constexpr std::size_t kMaxConnectors = 10;
constexpr std::size_t kMaxArnBytes = 2048;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_connector_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '-';
}

bool is_region_char(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; }

// Splits at ":" into at most `max` pieces, the last keeping any further colons.
std::vector<std::string_view> split_colons(std::string_view s, std::size_t max) {
  std::vector<std::string_view> pieces;
  // Stops one piece short of max so the final push keeps the rest, e.g. "a:b:c" with max 2 gives
  // "a" and "b:c"; input without a colon comes back as one piece, so the result is never empty.
  while (pieces.size() + 1 < max) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) break;
    pieces.push_back(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  pieces.push_back(s);
  return pieces;
}

}  // namespace

std::string_view ingress_connector_name(IngressConnector c) {
  switch (c) {
    case IngressConnector::AllIngress: return "ALL_INGRESS";
    case IngressConnector::HttpIngress: return "HTTP_INGRESS";
    case IngressConnector::ShellIngress: return "SHELL_INGRESS";
    case IngressConnector::InternetEgress: return "INTERNET_EGRESS";
  }
  return "";
}

std::string_view egress_posture_name(EgressPosture p) {
  switch (p) {
    case EgressPosture::Open: return "open";
    case EgressPosture::Unsealed: return "unsealed";
    case EgressPosture::BestEffort: return "best-effort";
    case EgressPosture::Sealed: return "sealed";
  }
  return "";
}

// The account piece is the literal "aws", not 12 digits, so parse_connector_arn rejects every
// managed ARN.
std::string managed_connector_arn(const Region& region, IngressConnector c) {
  return cat("arn:aws:lambda:", region_name(region), ":aws:network-connector:aws-network-connector:",
             ingress_connector_name(c));
}

bool parse_connector_arn(std::string_view arn, std::string_view region_name) {
  // Six pieces leave the resource part whole:
  // "arn:aws:lambda:us-east-1:123456789012:network-connector:my-conn:3" gives pieces[5] =
  // "network-connector:my-conn:3".
  const auto pieces = split_colons(arn, 6);
  if (pieces.size() != 6) return false;
  // An empty arn has already failed the piece count; the limit counts bytes of the whole ARN.
  if (arn.empty() || arn.size() > kMaxArnBytes) return false;
  if (pieces[0] != "arn" || pieces[1] != "aws" || pieces[2] != "lambda" || pieces[3] != region_name) {
    return false;
  }
  if (pieces[4].size() != 12 || !all_of(pieces[4], is_ascii_digit)) return false;
  constexpr std::string_view kKind = "network-connector:";
  if (pieces[5].substr(0, kKind.size()) != kKind) return false;
  // At most two pieces, so in "my-conn:3:4" the version is "3:4" and fails the digit test.
  const auto rest = split_colons(pieces[5].substr(kKind.size()), 2);
  if (rest[0].empty() || !all_of(rest[0], is_connector_id_char)) return false;
  if (rest.size() == 2) {
    const std::string_view version = rest[1];
    // "0" and "07" are refused, as is a trailing colon with nothing after it.
    if (version.empty() || !all_of(version, is_ascii_digit) || version[0] == '0') return false;
  }
  return true;
}

Error connector_arn_error(std::string_view region_text) {
  return Error(ErrorKind::InvalidArg,
               cat("egressNetworkConnectors requires a customer-managed Lambda network connector ARN "
                   "in ",
                   region_text, " (arn:aws:lambda:", region_text,
                   ":<12-digit-account>:network-connector:<id>[:<version>]); create the VPC egress "
                   "connector through lambda-core first"));
}

Error egress_conflict_error() {
  return Error(ErrorKind::InvalidArg,
               "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose "
               "managed internet egress or VPC routing");
}

Status check_connector_count(std::string_view member, std::size_t count) {
  // Exactly 10 connectors pass; 11 fail.
  if (count <= kMaxConnectors) return {};
  return fail(ErrorKind::InvalidArg,
              cat(member, " has ", count, " network connectors, over the NetworkConnectorList ceiling of ",
                  kMaxConnectors, " (service model ", SERVICE_MODEL_VERSION, ")."));
}

Status check_egress_connectors(std::string_view arn, const Region& region) {
  if (parse_connector_arn(arn, region_name(region))) return {};
  return fail(connector_arn_error(region_name(region)));
}

Result<EgressPosture> resolve_egress(bool egress, const std::vector<std::string>& connectors,
                                     bool deny_egress, const std::optional<Region>& region) {
  if (egress && deny_egress) {
    return fail(ErrorKind::InvalidArg,
                "egress and deny_egress ask for opposite things: egress puts the INTERNET_EGRESS "
                "connector on the launch, and deny_egress sets the guest's proxy variables to a black "
                "hole so a well-behaved client refuses to leave the VM. Pick one. Neither seals the VM "
                "— omitting the connector is measured not to (docs/PLATFORM.md), and the deny is "
                "advisory.");
  }
  if (egress && !connectors.empty()) return fail(egress_conflict_error());
  for (const std::string& arn : connectors) {
    // With a region given, every ARN must name that region.
    if (region) {
      ZZ_CHECK(check_egress_connectors(arn, *region));
      continue;
    }
    // Without a region, the fourth piece is taken as the ARN's own region and must be non-empty
    // lowercase letters, digits and hyphens; the full parse then checks the ARN against that
    // region, so only the rest of its shape can fail.
    const auto pieces = split_colons(arn, 5);
    if (pieces.size() < 4 || pieces[3].empty() || !all_of(pieces[3], is_region_char)) {
      return fail(connector_arn_error("<region>"));
    }
    if (!parse_connector_arn(arn, pieces[3])) return fail(connector_arn_error(pieces[3]));
  }
  // The count comes after the per-ARN checks, so a list of 11 that holds a malformed ARN reports
  // the ARN, not the count.
  ZZ_CHECK(check_connector_count("egressNetworkConnectors", connectors.size()));
  // Open with egress; otherwise BestEffort with deny_egress, else Unsealed, so Sealed is never
  // returned here.
  if (egress) return EgressPosture::Open;
  return deny_egress ? EgressPosture::BestEffort : EgressPosture::Unsealed;
}

}  // namespace zz::control
