/*
 * Tests the launch-time checks: identifier length, whole-request validation with its refusal
 * order, connector ARN shapes and the ARN lists sent at launch, egress posture, logging arguments,
 * port numbers, the env payload size and the hook timeout defaults. Results go through refusal(),
 * with '<passed>' standing for a value let through. Every refusal text is compared in full, so the
 * expected strings must track the checks' wording exactly. check_launch_request is driven by a
 * table of edits on one valid request. It reports a single refusal, so rows that break two rules
 * also pin which rule is checked first.
 */
#include "components/app/control/model/launch_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "refusal.hpp"

using namespace zz;
using namespace zz::control;

namespace {

// Expected whenever ALL_INGRESS is listed with any other ingress connector, in either order.
const std::string kAllIngressText =
    "ALL_INGRESS cannot be combined with other ingress connectors; use HTTP_INGRESS and/or "
    "SHELL_INGRESS instead. The platform accepts the combination at launch and rejects it only when "
    "a shell token is minted, after the VM has launched and billed — so it is refused here.";
// Expected when SHELL_INGRESS appears without HTTP_INGRESS. An egress connector beside it does not
// change the outcome.
const std::string kShellText =
    "SHELL_INGRESS was requested without HTTP_INGRESS. The measured pair that launches and mints a "
    "shell token is [HTTP_INGRESS, SHELL_INGRESS] (docs/PLATFORM.md); the platform accepts an "
    "invalid ingress set at launch and the VM runs and bills before any failure appears — so it is "
    "refused here.";
// Expected when INTERNET_EGRESS meets any customer egress ARN, even an unparseable one such as
// 'garbage'. The conflict is reported before the ARN's shape is looked at.
const std::string kConflictText =
    "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose managed "
    "internet egress or VPC routing";

// region is the launch region the ARN was held to. When no region is given, it is the region the
// ARN names, or '<region>' when that cannot be used, as with an upper-case, empty or missing
// region piece.
std::string connector_text(const std::string& region) {
  return "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in " + region +
         " (arn:aws:lambda:" + region +
         ":<12-digit-account>:network-connector:<id>[:<version>]); create the VPC egress connector "
         "through lambda-core first";
}

// Takes the member name so that one helper serves both identifier members.
std::string identifier_empty_text(const std::string& member) {
  return member +
         " is empty, but the identifier shapes require at least 1 character (service model "
         "2025-09-09). An empty identifier is not refused as a blank field — most of these are URI "
         "parameters, so it collapses the path onto the collection: `/vuzevoro/` is the listing "
         "rather than one VM, and a request that addresses the wrong resource can succeed.";
}

// length is a byte count, as the two-byte-character case in CheckIdentifier.Lengths shows.
std::string identifier_long_text(const std::string& member, int length) {
  return member + " is " + std::to_string(length) +
         " characters, over the 256 the ZizorirIdentifier and ZizorirImageIdentifier shapes allow "
         "(service model 2025-09-09). Note the model disagrees with itself here: ZizorirImageArn "
         "permits 2048, and that is the shape the service answers with on GetZizorir's imageArn — so "
         "if this value came back from a response rather than being chosen here, it is a "
         "service-side inconsistency worth reporting rather than a length to shorten.";
}

const std::string kAccount = "123456789012";
// The default tail has an id with a hyphen and an underscore plus a version, all accepted. Other
// cases pass their own tail to probe the id and version rules.
std::string customer_arn(const std::string& region, const std::string& tail = "network-connector:abc-1_2:7") {
  return "arn:aws:lambda:" + region + ":" + kAccount + ":" + tail;
}

// Only the image identifier is set, and this request passes every check. Each table row edits a
// fresh copy of it.
RunZizorirRequest valid_request() {
  RunZizorirRequest r;
  r.image_identifier = "arn:aws:lambda:us-west-2:123456789012:zizorir-image:web";
  return r;
}

using Edit = std::function<void(RunZizorirRequest&)>;

}  // namespace

TEST(CheckIdentifier, Lengths) {
  // 256 bytes is the largest accepted length, and 257 is the first refused.
  EXPECT_EQ(refusal(check_identifier("zizorirIdentifier", std::string(256, 'a'))), "<passed>");
  EXPECT_EQ(refusal(check_identifier("zizorirIdentifier", std::string(257, 'a'))),
            identifier_long_text("zizorirIdentifier", 257));
  EXPECT_EQ(refusal(check_identifier("imageIdentifier", "")), identifier_empty_text("imageIdentifier"));
  // Bytes, not characters: 100 two-byte characters are 200 bytes; 129 are 258.
  std::string e100, e129;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  for (int i = 0; i < 129; ++i) e129 += "\xC3\xA9";
  EXPECT_EQ(refusal(check_identifier("imageIdentifier", e100)), "<passed>");
  EXPECT_EQ(refusal(check_identifier("imageIdentifier", e129)), identifier_long_text("imageIdentifier", 258));
  // Slashes and spaces are not refused here. The check in these cases bounds only the length.
  EXPECT_EQ(refusal(check_identifier("zizorirIdentifier", "a/b c")), "<passed>");
}

// Walks each rule of check_launch_request with boundary values on both sides. Duration must lie in
// 1..28800, idle must be at least 60, a version may not hold whitespace, a role ARN needs at least
// 20 characters, CloudWatch logging needs a group matching its pattern, a stream may not hold '*',
// ingress sets are restricted, and the connector lists are capped at 10.
TEST(CheckLaunchRequest, EveryRefusalInOrder) {
  // A 128-character '~' string passes. Length 129, an empty token, a space, a tab or a non-ASCII
  // byte each fail with this one message.
  const std::string kTokenText = "client_token must contain 1..=128 printable ASCII characters without whitespace";
  const std::string kIdleTail =
      " (service model 2025-09-09). This used to be documented as a constraint botocore enforced "
      "locally, which was true of the deleted Python client and never of this one — it signs with "
      "its own SigV4 signer (zz::aws) and sends with Boost.Beast, so nothing validates a request "
      "before the wire except this library.";
  // Built from the value so the 0 and 28801 rows each report the number they set.
  auto duration_text = [](std::uint32_t v) {
    return "maximumDurationInSeconds=" + std::to_string(v) +
           " is outside the accepted range 1..28800 (service model 2025-09-09) — 28800 seconds is "
           "eight hours, the hard ceiling on any one VM's life. A longer session needs a second VM, "
           "not a larger number.";
  };
  // The row that empties both the token and the identifier shows that the token is refused first.
  // The ingress rows show that ALL_INGRESS is refused before the shell rule. An egress ARN naming
  // us-east-1 is refused with the launch region, us-west-2, in the text.
  const std::vector<std::pair<Edit, std::string>> rows = {
      {[](auto&) {}, "<passed>"},
      {[](auto& r) { r.client_token = std::string(128, '~'); }, "<passed>"},
      {[](auto& r) { r.client_token = std::string(129, 'a'); }, kTokenText},
      {[](auto& r) { r.client_token = ""; }, kTokenText},
      {[](auto& r) { r.client_token = "a b"; }, kTokenText},
      {[](auto& r) { r.client_token = "a\tb"; }, kTokenText},
      {[](auto& r) { r.client_token = "\xC3\xA9"; }, kTokenText},
      // The client token is checked before the identifier.
      {[](auto& r) { r.client_token = ""; r.image_identifier = ""; }, kTokenText},
      {[](auto& r) { r.image_identifier = ""; }, identifier_empty_text("imageIdentifier")},
      {[](auto& r) { r.maximum_duration_seconds = 28800; }, "<passed>"},
      {[](auto& r) { r.maximum_duration_seconds = 28801; }, duration_text(28801)},
      {[](auto& r) { r.maximum_duration_seconds = 0; }, duration_text(0)},
      {[](auto& r) { r.max_idle_seconds = 60; }, "<passed>"},
      {[](auto& r) { r.max_idle_seconds = 59; },
       "idlePolicy.maxIdleDurationSeconds=59 is under the minimum of 60" + kIdleTail},
      {[](auto& r) { r.image_version = "1\n"; },
       "imageVersion \"1\\n\" contains whitespace ('\\n'), which the Version pattern \"[^\\\\s]+\" "
       "forbids anywhere in the value (service model 2025-09-09). A version pasted from a terminal "
       "carries a trailing newline and looks fine; this is that."},
      {[](auto& r) { r.execution_role_arn = "role"; },
       "executionRoleArn \"role\" is 4 characters, under the RoleArn minimum of 20 (service model "
       "2025-09-09). A value this short is almost always a role *name* where the ARN was wanted — "
       "`arn:aws:iam::<12-digit-account>:role/role` is the shape."},
      {[](auto& r) { r.logging = LoggingChoice::cloud_watch(std::nullopt, "s"); },
       "per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging"},
      {[](auto& r) { r.logging = LoggingChoice::cloud_watch("a:b", std::nullopt); },
       "logging.cloudWatch.logGroup \"a:b\" does not match the CloudWatchLoggingLogGroupString "
       "pattern \"[a-zA-Z0-9_\\\\-/.#]+\" (service model 2025-09-09) — letters, digits, and `_ - / . "
       "#` only. A colon usually means an ARN was pasted where the group *name* was wanted. Rejected "
       "here rather than by AWS because the create call happens after the artifact upload, so the "
       "service's answer costs you the upload first."},
      {[](auto& r) { r.logging = LoggingChoice::cloud_watch("g", "s*"); },
       "logging.cloudWatch.logStream \"s*\" contains '*', which the CloudWatchLoggingLogStreamString "
       "pattern \"[^:*]*\" forbids anywhere in the value (service model 2025-09-09). A `*` usually "
       "means a prefix or glob was intended — the member is an exact stream name, prefixes are "
       "unsupported, and this client's own per-build suffix is how a configured name behaves like "
       "one."},
      {[](auto& r) { r.logging = LoggingChoice::cloud_watch("g", std::nullopt); }, "<passed>"},
      {[](auto& r) { r.logging = LoggingChoice::disabled(); }, "<passed>"},
      {[](auto& r) { r.connectors = {IngressConnector::AllIngress, IngressConnector::HttpIngress}; },
       kAllIngressText},
      {[](auto& r) { r.connectors = {IngressConnector::ShellIngress, IngressConnector::AllIngress}; },
       kAllIngressText},
      {[](auto& r) { r.connectors = {IngressConnector::ShellIngress}; }, kShellText},
      {[](auto& r) { r.connectors = {IngressConnector::ShellIngress, IngressConnector::InternetEgress}; },
       kShellText},
      {[](auto& r) { r.connectors = {IngressConnector::HttpIngress, IngressConnector::ShellIngress}; },
       "<passed>"},
      {[](auto& r) { r.connectors = {IngressConnector::InternetEgress}; r.egress_connector_arns = {"garbage"}; },
       kConflictText},
      {[](auto& r) { r.egress_connector_arns = {customer_arn("us-west-2")}; }, "<passed>"},
      {[](auto& r) { r.egress_connector_arns = {customer_arn("us-east-1")}; }, connector_text("us-west-2")},
      {[](auto& r) { r.egress_connector_arns = std::vector<std::string>(11, customer_arn("us-west-2")); },
       "egressNetworkConnectors has 11 network connectors, over the NetworkConnectorList ceiling of "
       "10 (service model 2025-09-09)."},
      {[](auto& r) { r.connectors = std::vector<IngressConnector>(11, IngressConnector::HttpIngress); },
       "ingressNetworkConnectors has 11 network connectors, over the NetworkConnectorList ceiling of "
       "10 (service model 2025-09-09)."},
  };
  // Each row starts from a fresh valid request, so no edit leaks into the next row. The row index
  // in the failure output locates the row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RunZizorirRequest r = valid_request();
    rows[i].first(r);
    EXPECT_EQ(refusal(check_launch_request(Region::us_west_2(), r)), rows[i].second) << "row " << i;
  }
}

// On success, check_launch_request returns the ARN lists to send. Managed connectors become ARNs
// of the form arn:aws:lambda:<region>:aws:network-connector:aws-network-connector:<NAME>, sorted
// into ingress or egress. Customer ARNs go into egress unchanged.
TEST(CheckLaunchRequest, ConnectorArnLists) {
  RunZizorirRequest r = valid_request();
  r.connectors = {IngressConnector::HttpIngress};
  auto one = check_launch_request(Region::us_west_2(), r);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ingress, (std::vector<std::string>{
                              "arn:aws:lambda:us-west-2:aws:network-connector:aws-network-connector:HTTP_INGRESS"}));
  EXPECT_TRUE(one->egress.empty());

  r.connectors = {IngressConnector::AllIngress, IngressConnector::InternetEgress};
  auto both = check_launch_request(Region::eu_west_1(), r);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ingress, (std::vector<std::string>{
                               "arn:aws:lambda:eu-west-1:aws:network-connector:aws-network-connector:ALL_INGRESS"}));
  EXPECT_EQ(both->egress, (std::vector<std::string>{
                              "arn:aws:lambda:eu-west-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"}));

  r.connectors = {};
  // Two customer ARNs in the launch region, one without a version, are passed through in the order
  // given.
  r.egress_connector_arns = {customer_arn("eu-west-1"), customer_arn("eu-west-1", "network-connector:x")};
  auto customer = check_launch_request(Region::eu_west_1(), r);
  ASSERT_TRUE(customer);
  EXPECT_TRUE(customer->ingress.empty());
  EXPECT_EQ(customer->egress, r.egress_connector_arns);

  // An unlisted region's name fills the managed template as it is.
  r.egress_connector_arns = {};
  r.connectors = {IngressConnector::HttpIngress};
  auto unlisted = check_launch_request(unlisted_region("me-central-1"), r);
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->ingress[0],
            "arn:aws:lambda:me-central-1:aws:network-connector:aws-network-connector:HTTP_INGRESS");
}

// parse_connector_arn checks a customer connector ARN against a required region. It needs the
// lower-case 'arn:aws:lambda' prefix, that region, a 12-digit account and the type
// network-connector. The id must be non-empty and accepts '-' and '_' but not '.'. An optional
// version may not be empty, have a leading zero, carry letters or add another colon. The whole ARN
// is capped at 2048 characters.
TEST(ParseConnectorArn, Shape) {
  const std::pair<std::string, bool> rows[] = {
      {customer_arn("us-west-2"), true},
      {customer_arn("us-west-2", "network-connector:abc-1_2"), true},
      {customer_arn("us-west-2", "network-connector:id:10"), true},
      {"arn:aws:lambda:us-west-2:12345678901:network-connector:abc", false},    // 11-digit account
      {"arn:aws:lambda:us-west-2:12345678901a:network-connector:abc", false},   // non-digit account
      {customer_arn("us-east-1"), false},                                       // other region
      {customer_arn("us-west-2", "network-connector:a.b"), false},              // full stop in the id
      {customer_arn("us-west-2", "network-connector:abc:01"), false},           // leading zero
      {customer_arn("us-west-2", "network-connector:abc:"), false},             // empty version
      {customer_arn("us-west-2", "network-connector:abc:1x"), false},
      {customer_arn("us-west-2", "network-connector:abc:1:2"), false},          // a second colon
      {customer_arn("us-west-2", "network-connector:"), false},                 // empty id
      {customer_arn("us-west-2", "network-connectors:abc"), false},
      {customer_arn("us-west-2", "function:abc"), false},
      {"arn:aws:lambda:us-west-2:123456789012", false},                         // five pieces
      {"arn:aws-cn:lambda:us-west-2:123456789012:network-connector:a", false},
      {"ARN:aws:lambda:us-west-2:123456789012:network-connector:a", false},
      {customer_arn("us-west-2", "network-connector:" + std::string(2048, 'a')), false},  // over 2048
  };
  for (const auto& [arn, want] : rows) EXPECT_EQ(parse_connector_arn(arn, "us-west-2"), want) << arn;
}

// resolve_egress takes the egress flag, the customer ARNs, the deny flag and an optional region.
// Egress alone gives Open, deny gives BestEffort, and neither gives Unsealed, even when customer
// ARNs are supplied.
TEST(ResolveEgress, PostureAndRefusals) {
  const std::string kOppositeText =
      "egress and deny_egress ask for opposite things: egress puts the INTERNET_EGRESS connector on "
      "the launch, and deny_egress sets the guest's proxy variables to a black hole so a well-behaved "
      "client refuses to leave the VM. Pick one. Neither seals the VM — omitting the connector is "
      "measured not to (docs/PLATFORM.md), and the deny is advisory.";
  const std::optional<Region> west = Region::us_west_2();
  EXPECT_EQ(*resolve_egress(true, {}, false, west), EgressPosture::Open);
  EXPECT_EQ(*resolve_egress(false, {}, false, west), EgressPosture::Unsealed);
  EXPECT_EQ(*resolve_egress(false, {}, true, west), EgressPosture::BestEffort);
  EXPECT_EQ(*resolve_egress(false, {customer_arn("us-west-2")}, false, west), EgressPosture::Unsealed);
  // With no region, a well-formed ARN is held to the region it names and passes.
  EXPECT_EQ(*resolve_egress(false, {customer_arn("us-west-2")}, true, std::nullopt), EgressPosture::BestEffort);

  // Egress with deny is refused as contradictory, and egress with any customer ARN hits the same
  // conflict as check_launch_request.
  EXPECT_EQ(refusal(resolve_egress(true, {}, true, west)), kOppositeText);
  EXPECT_EQ(refusal(resolve_egress(true, {customer_arn("us-west-2")}, false, west)), kConflictText);
  EXPECT_EQ(refusal(resolve_egress(false, {customer_arn("eu-west-1")}, false, west)), connector_text("us-west-2"));
  // Without a region, each ARN is held to the region it names.
  EXPECT_EQ(refusal(resolve_egress(false, {customer_arn("US-WEST-2")}, false, std::nullopt)),
            connector_text("<region>"));
  EXPECT_EQ(refusal(resolve_egress(false, {"arn:aws:lambda"}, false, std::nullopt)), connector_text("<region>"));
  EXPECT_EQ(refusal(resolve_egress(false, {"arn:aws:lambda::1"}, false, std::nullopt)), connector_text("<region>"));
  EXPECT_EQ(refusal(resolve_egress(false, {customer_arn("ap-south-1", "network-connector:a.b")}, false,
                                   std::nullopt)),
            connector_text("ap-south-1"));
  // The ten-connector ceiling applies here as well.
  EXPECT_EQ(refusal(resolve_egress(false, std::vector<std::string>(11, customer_arn("us-west-2")), false, west)),
            "egressNetworkConnectors has 11 network connectors, over the NetworkConnectorList ceiling "
            "of 10 (service model 2025-09-09).");
  // Sealed has a name, although none of the resolve_egress calls above returns it.
  EXPECT_EQ(egress_posture_name(EgressPosture::BestEffort), "best-effort");
  EXPECT_EQ(egress_posture_name(EgressPosture::Sealed), "sealed");
}

// Arguments are group, stream and the disable flag. Neither given is ServiceDefault, disable alone
// is Disabled, and a group with or without a stream is CloudWatch.
TEST(LoggingChoiceFromArgs, Table) {
  using K = LoggingChoice::Kind;
  EXPECT_EQ(logging_choice_from_args(std::nullopt, std::nullopt, false)->kind, K::ServiceDefault);
  EXPECT_EQ(logging_choice_from_args(std::nullopt, std::nullopt, true)->kind, K::Disabled);
  auto cw = logging_choice_from_args("g", "s", false);
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->kind, K::CloudWatch);
  EXPECT_EQ(cw->log_group, "g");
  EXPECT_EQ(cw->log_stream, "s");
  EXPECT_EQ(logging_choice_from_args("g", std::nullopt, false)->log_stream, std::nullopt);
  const std::string kStreamAlone = "log_stream names a stream inside log_group; pass log_group too";
  const std::string kDisabling = "disabling logging cannot be combined with log_group or log_stream";
  // A stream needs a group, and disabling excludes both. When a stream alone comes with disable,
  // the disabling refusal wins.
  EXPECT_EQ(refusal(logging_choice_from_args(std::nullopt, "s", false)), kStreamAlone);
  EXPECT_EQ(refusal(logging_choice_from_args("g", std::nullopt, true)), kDisabling);
  EXPECT_EQ(refusal(logging_choice_from_args(std::nullopt, "s", true)), kDisabling);
  EXPECT_EQ(refusal(logging_choice_from_args("g", "s", true)), kDisabling);
}

TEST(CheckPortNumber, ZeroIsRefused) {
  EXPECT_EQ(refusal(check_port_number("port", 1)), "<passed>");
  EXPECT_EQ(refusal(check_port_number("port", 65535)), "<passed>");
  // Ports 1 and 65535 pass. Only 0 is refused, and the text quotes the member name passed in.
  EXPECT_EQ(refusal(check_port_number("allowedPorts[].port", 0)),
            "allowedPorts[].port is 0, under the PortNumber minimum of 1 (service model 2025-09-09). "
            "Port 0 means 'let the kernel choose' to a listener and is not a port the platform can "
            "forward to — a proxy token minted for it authorizes nothing, and an image whose hooks "
            "block names it has no reachable hook endpoint. Name the port the daemon actually listens "
            "on (9000 by default).");
}

// Counts the bytes the env member adds to the launch JSON, leading comma included. Here the counts
// match the env member alone, whatever token is passed.
TEST(LaunchEnvPayloadBytes, CountsTheEnvMember) {
  EXPECT_EQ(launch_env_payload_bytes("tok", {}), 9u);  // ,"env":{}
  EXPECT_EQ(launch_env_payload_bytes("tok", {{"A", "1"}}), 16u);               // ,"env":{"A":"1"}
  EXPECT_EQ(launch_env_payload_bytes("", {{"A", "1"}, {"B", "x\"y"}}), 27u);   // +,"B":"x\"y"
  // A newline escapes to two bytes and 0x01 to six, while é stays as its two raw UTF-8 bytes: 12 +
  // 1 + 2 + 6 + 2 + 1 + 1 = 25.
  EXPECT_EQ(launch_env_payload_bytes("t", {{"K", "\n\x01\xC3\xA9"}}), 25u);    // "\n\u0001é"
}

TEST(HookTimeoutDefaults, ThirtySecondsEach) {
  // Both defaults are expected to be 30 seconds.
  EXPECT_EQ(check_run_hook_timeout_default().seconds(), 30u);
  EXPECT_EQ(check_build_hook_timeout_default().seconds(), 30u);
}
