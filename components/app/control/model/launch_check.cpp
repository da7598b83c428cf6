/*
 * Checks a launch request member by member before anything is sent, returning the first refusal as
 * an InvalidArg error. On success it turns the requested connector kinds and the customer egress
 * ARNs into the ingress and egress ARN lists the body carries. check_launch_request runs the
 * file-local checks (client token, ingress rules, logging) and the shape checks from other headers
 * in a fixed order, so which message a caller sees depends on that order. The file also holds the
 * identifier and port checks, a measure of how many bytes the env adds to the run-hook payload,
 * and the two default hook timeouts.
 */
#include "components/app/control/model/launch_check.hpp"

#include <algorithm>

#include "components/app/control/model/service_paths.hpp"
#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/writer.hpp"

namespace zz::control {
namespace {

using codec::cat;

// kMaxImageArnBytes is only quoted in check_identifier's message; the identifier limit itself is
// kMaxIdentifierBytes.
constexpr std::size_t kMaxIdentifierBytes = 256;
constexpr std::size_t kMaxImageArnBytes = 2048;
constexpr std::size_t kMaxClientTokenBytes = 128;
constexpr std::uint32_t kMaxDurationSeconds = 28800;
constexpr std::uint32_t kMinIdleSeconds = 60;
// Appears only in check_port_number's message, as the port to suggest.
constexpr std::uint16_t kDefaultDaemonPort = 9000;
// One value serves both the run-hook and build-hook defaults below.
constexpr std::uint32_t kAgentHookTimeoutSeconds = 30;

// Accepts 1 to 128 bytes, each in 0x21..0x7E, which is printable ASCII without space or DEL:
// "abc-1" passes, "a b" fails at the space, and 129 bytes fail on length before any byte is read.
bool valid_client_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxClientTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    // The cast makes bytes 0x80 and above compare as 128..255, so they fail the upper bound.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

bool holds(const std::vector<IngressConnector>& list, IngressConnector c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// Outcomes: [HTTP_INGRESS], [ALL_INGRESS] and [HTTP_INGRESS, SHELL_INGRESS] pass, and so does an
// empty list. [ALL_INGRESS, SHELL_INGRESS] hits the first refusal, because the ALL combination is
// tested before the lone-shell case. [SHELL_INGRESS] alone hits the second. Duplicates change
// nothing, since only presence is tested.
Status check_ingress_rules(const std::vector<IngressConnector>& connectors) {
  const bool all = holds(connectors, IngressConnector::AllIngress);
  const bool http = holds(connectors, IngressConnector::HttpIngress);
  const bool shell = holds(connectors, IngressConnector::ShellIngress);
  if (all && (http || shell)) {
    return fail(ErrorKind::InvalidArg,
                "ALL_INGRESS cannot be combined with other ingress connectors; use HTTP_INGRESS "
                "and/or SHELL_INGRESS instead. The platform accepts the combination at launch and "
                "rejects it only when a shell token is minted, after the VM has launched and billed "
                "— so it is refused here.");
  }
  if (shell && !http) {
    return fail(ErrorKind::InvalidArg,
                "SHELL_INGRESS was requested without HTTP_INGRESS. The measured pair that launches "
                "and mints a shell token is [HTTP_INGRESS, SHELL_INGRESS] (docs/PLATFORM.md); the "
                "platform accepts an invalid ingress set at launch and the VM runs and bills before "
                "any failure appears — so it is refused here.");
  }
  return {};
}

// Only a CloudWatch choice has anything to check; ServiceDefault and Disabled pass as they are.
Status check_logging(const LoggingChoice& logging) {
  if (logging.kind != LoggingChoice::Kind::CloudWatch) return {};
  if (!logging.log_group) {
    return fail(ErrorKind::InvalidArg,
                "per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging");
  }
  // The group is checked before the optional stream, so a bad group is reported even when the
  // stream is also bad.
  ZZ_CHECK(check_log_group(*logging.log_group));
  if (logging.log_stream) ZZ_CHECK(check_log_stream(*logging.log_stream));
  return {};
}

}  // namespace

// An empty identifier is tested before the length. The limit counts bytes: 256 passes and 257
// fails.
Status check_identifier(std::string_view member, std::string_view identifier) {
  if (identifier.empty()) {
    return fail(ErrorKind::InvalidArg,
                cat(member, " is empty, but the identifier shapes require at least 1 character "
                            "(service model ",
                    SERVICE_MODEL_VERSION,
                    "). An empty identifier is not refused as a blank field — most of these are URI "
                    "parameters, so it collapses the path onto the collection: `/vuzevoro/` is the "
                    "listing rather than one VM, and a request that addresses the wrong resource "
                    "can succeed."));
  }
  if (identifier.size() > kMaxIdentifierBytes) {
    return fail(ErrorKind::InvalidArg,
                cat(member, " is ", identifier.size(), " characters, over the ", kMaxIdentifierBytes,
                    " the ZizorirIdentifier and ZizorirImageIdentifier shapes allow (service model ",
                    SERVICE_MODEL_VERSION,
                    "). Note the model disagrees with itself here: ZizorirImageArn permits ",
                    kMaxImageArnBytes,
                    ", and that is the shape the service answers with on GetZizorir's imageArn — so "
                    "if this value came back from a response rather than being chosen here, it is a "
                    "service-side inconsistency worth reporting rather than a length to shorten."));
  }
  return {};
}

// Order of checks: client token, image identifier, duration, idle time, image version, role ARN,
// logging, and ingress rules. Only then are the ARN lists built and counted, so a request with
// several faults reports the earliest one.
Result<ConnectorArns> check_launch_request(const Region& region, const RunZizorirRequest& request) {
  if (request.client_token && !valid_client_token(*request.client_token)) {
    return fail(ErrorKind::InvalidArg,
                cat("client_token must contain 1..=", kMaxClientTokenBytes,
                    " printable ASCII characters without whitespace"));
  }
  ZZ_CHECK(check_identifier("imageIdentifier", request.image_identifier));
  // The accepted range is 1..28800 inclusive. The header's default of 3600 passes, and 0 fails.
  if (request.maximum_duration_seconds < 1 || request.maximum_duration_seconds > kMaxDurationSeconds) {
    return fail(ErrorKind::InvalidArg,
                cat("maximumDurationInSeconds=", request.maximum_duration_seconds,
                    " is outside the accepted range 1..", kMaxDurationSeconds, " (service model ",
                    SERVICE_MODEL_VERSION, ") — ", kMaxDurationSeconds,
                    " seconds is eight hours, the hard ceiling on any one VM's life. A longer session "
                    "needs a second VM, not a larger number."));
  }
  // Only a floor is checked here: 59 fails, 60 passes, and the header's default of 600 passes.
  if (request.max_idle_seconds < kMinIdleSeconds) {
    return fail(ErrorKind::InvalidArg,
                cat("idlePolicy.maxIdleDurationSeconds=", request.max_idle_seconds,
                    " is under the minimum of ", kMinIdleSeconds, " (service model ",
                    SERVICE_MODEL_VERSION,
                    "). This used to be documented as a constraint botocore enforced locally, which "
                    "was true of the deleted Python client and never of this one — it signs with "
                    "its own SigV4 signer (zz::aws) and sends with Boost.Beast, so nothing validates "
                    "a request before the wire except this library."));
  }
  if (request.image_version) ZZ_CHECK(check_version_shape("imageVersion", *request.image_version));
  if (request.execution_role_arn) ZZ_CHECK(check_role_arn("executionRoleArn", *request.execution_role_arn));
  ZZ_CHECK(check_logging(request.logging));
  ZZ_CHECK(check_ingress_rules(request.connectors));

  ConnectorArns arns;
  // INTERNET_EGRESS is the only kind routed to egress; every other kind becomes an ingress ARN for
  // this region. For example, [HTTP_INGRESS, SHELL_INGRESS, INTERNET_EGRESS] yields two ingress
  // ARNs and one egress ARN, in request order.
  for (IngressConnector c : request.connectors) {
    if (c == IngressConnector::InternetEgress) {
      arns.egress.push_back(managed_connector_arn(region, c));
    } else {
      arns.ingress.push_back(managed_connector_arn(region, c));
    }
  }
  // A managed internet egress and customer egress ARNs are exclusive; the request is refused when
  // both are present.
  if (!arns.egress.empty() && !request.egress_connector_arns.empty()) return fail(egress_conflict_error());
  // Each customer ARN is checked against the region before it is appended after any managed ones.
  for (const std::string& arn : request.egress_connector_arns) {
    ZZ_CHECK(check_egress_connectors(arn, region));
    arns.egress.push_back(arn);
  }
  // Counts are taken after both lists are complete, so the egress count covers managed and
  // customer ARNs together.
  ZZ_CHECK(check_connector_count("ingressNetworkConnectors", arns.ingress.size()));
  ZZ_CHECK(check_connector_count("egressNetworkConnectors", arns.egress.size()));
  return arns;
}

// Because the port is a uint16_t, the upper bound of 65535 holds by type; only 0 can fail.
Status check_port_number(std::string_view member, std::uint16_t port) {
  if (port >= 1) return {};
  return fail(ErrorKind::InvalidArg,
              cat(member, " is ", port, ", under the PortNumber minimum of ", 1, " (service model ",
                  SERVICE_MODEL_VERSION,
                  "). Port 0 means 'let the kernel choose' to a listener and is not a port the "
                  "platform can forward to — a proxy token minted for it authorizes nothing, and an "
                  "image whose hooks block names it has no reachable hook endpoint. Name the port "
                  "the daemon actually listens on (",
                  kDefaultDaemonPort, " by default)."));
}

// Writes the payload twice, with and without "env", and returns the length difference. Escaping of
// the token cancels out, while escaping inside env is counted. For token "t" and env {"A":"b"}, 35
// minus 19 gives 16 bytes. An empty env still gives 9, for ,"env":{}.
std::uint64_t launch_env_payload_bytes(std::string_view agent_token,
                                       const std::map<std::string, std::string>& env) {
  json::Writer with_env;
  with_env.begin_object().key("agent_token").string(agent_token).key("env").begin_object();
  for (const auto& [k, v] : env) with_env.key(k).string(v);
  with_env.end_object().end_object();
  json::Writer without;
  without.begin_object().key("agent_token").string(agent_token).end_object();
  const std::size_t a = with_env.text().size();
  const std::size_t b = without.text().size();
  // Guards the unsigned subtraction so it cannot wrap.
  return a > b ? a - b : 0;
}

// The range check runs on every call. An out-of-range default panics instead of returning an
// error, because the caller has no input it could correct.
RunHookTimeout check_run_hook_timeout_default() {
  auto t = run_hook_timeout(kAgentHookTimeoutSeconds);
  if (!t) panic("the default run-hook timeout lies outside its own range");
  return *t;
}

BuildHookTimeout check_build_hook_timeout_default() {
  auto t = build_hook_timeout(kAgentHookTimeoutSeconds);
  if (!t) panic("the default build-hook timeout lies outside its own range");
  return *t;
}

}  // namespace zz::control
