/*
 * Tests the pure helpers behind a launch request: the default options, the connector set chosen
 * from egress and shell, the proxy variables added by deny_egress, the client-token rule,
 * agent-token generation, client-token minting, the RunZizorir body written as JSON, and
 * egress-posture resolution. Most tests are table-driven, running one helper over rows of inputs
 * and expected results. body_of chains checking, ARN resolution, body building and serialization
 * in the order a launch uses them, so the body tests pin the exact text, member order included.
 */
#include <gtest/gtest.h>

#include "components/app/control/model/request_bodies.hpp"
#include "components/app/sandbox/launch_request.hpp"
#include "components/app/sandbox/run_hook_payload.hpp"

namespace zz::sandbox::launch_request_test {
namespace {

using C = control::IngressConnector;

// Counts its fills and writes 0, 1, 2, … into each; or fails every fill.
class CountingEntropy final : public Entropy {
 public:
  bool broken = false;
  int fills = 0;
  Status fill(std::span<std::uint8_t> out) override {
    ++fills;
    // A broken source still counts the fill before it fails.
    if (broken) return fail(ErrorKind::Unexpected, "the OS random source is unavailable");
    // The counter restarts at zero on every fill, so each call's output is the same.
    std::uint8_t next = 0;
    for (auto& b : out) b = next++;
    return {};
  }
};

const std::string kImage = "arn:aws:lambda:us-west-2:123456789012:zizorir-image:web";

TEST(LaunchRequest, DefaultsAreTheDocumentedOnes) {
  const auto r = default_launch_options();
  EXPECT_FALSE(r.image_identifier || r.agent_token || r.client_token || r.identity || r.egress || r.deny_egress ||
               r.shell || r.auto_resume);
  EXPECT_EQ(r.max_idle_sec, 600u);
  EXPECT_EQ(r.suspended_sec, 600u);
  EXPECT_EQ(r.max_duration_sec, 3600u);
  EXPECT_EQ(r.ready_timeout, TimeSpan::from_secs(300));
  EXPECT_TRUE(r.wait);
  EXPECT_EQ(r.logging.kind, control::LoggingChoice::Kind::ServiceDefault);
  EXPECT_EQ(default_launch_options().with_image("web").image_identifier, "web");
}

TEST(LaunchRequest, ManagedConnectorsByEgressAndShell) {
  const struct {
    bool egress, shell;
    std::vector<C> want;
  } rows[] = {
      {false, false, {C::AllIngress}},
      {true, false, {C::AllIngress, C::InternetEgress}},
      {false, true, {C::HttpIngress, C::ShellIngress}},
      {true, true, {C::InternetEgress, C::HttpIngress, C::ShellIngress}},
  };
  // Vectors are compared whole, so order matters. Without shell a single AllIngress leads. With
  // shell, ingress splits into HTTP and shell connectors, and InternetEgress moves to the front.
  for (const auto& row : rows) EXPECT_EQ(launch_connectors(row.egress, row.shell), row.want) << row.egress << row.shell;
}

TEST(LaunchRequest, DenyEgressFillsOnlyTheProxyVariablesTheCallerLeftUnset) {
  auto r = default_launch_options();
  r.launch_env = {{"HTTP_PROXY", "x"}, {"A", "1"}};
  // Without deny_egress the caller's env passes through unchanged.
  EXPECT_EQ(launch_env_of(r), r.launch_env);
  r.deny_egress = true;
  const auto env = launch_env_of(r);
  // The two caller entries plus five proxy variables. HTTP_PROXY is not overwritten because the
  // caller set it, and its value x survives.
  EXPECT_EQ(env.size(), 7u);
  EXPECT_EQ(env.at("HTTP_PROXY"), "x");
  EXPECT_EQ(env.at("A"), "1");
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    EXPECT_EQ(env.at(name), "http://127.0.0.1:1") << name;
}

TEST(LaunchRequest, StableClientTokenNeedsAnAgentTokenAndNoIdentity) {
  const std::string kRule =
      "a stable client_token requires an explicit agent_token and identity=false; persist identical launch "
      "parameters before retrying";
  const struct {
    std::optional<std::string> client, agent;
    bool identity, ok;
  } rows[] = {
      {std::nullopt, std::nullopt, true, true},
      {"c", "a", false, true},
      {"c", std::nullopt, false, false},
      {"c", "a", true, false},
  };
  // The rule applies only when a client_token is set: an agent token must then be given and
  // identity must be off. With no client token every row passes, identity included.
  for (const auto& row : rows) {
    auto r = default_launch_options();
    r.client_token = row.client;
    r.agent_token = row.agent;
    r.identity = row.identity;
    auto s = check_client_token_rule(r);
    EXPECT_EQ(s.has_value(), row.ok);
    if (!s) {
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidArg);
      EXPECT_EQ(s.error().message, kRule);
    }
  }
}

TEST(LaunchRequest, AgentTokenIs64LowercaseHexFromOneFill) {
  CountingEntropy e;
  auto token = generate_agent_token(e);
  ASSERT_TRUE(token);
  // One fill of 32 bytes counting 0x00 to 0x1f, rendered as lowercase hex.
  EXPECT_EQ(*token, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(e.fills, 1);
  e.broken = true;
  auto refused = generate_agent_token(e);
  ASSERT_FALSE(refused);
  // The failing source's message comes back unchanged as the token error.
  EXPECT_EQ(refused.error().message, "the OS random source is unavailable");
}

TEST(LaunchRequest, ClientTokenIsTheCallersOrMintedFromScopeOrImage) {
  // The eight nonce bytes become the 16 lowercase hex digits at the end of a minted token.
  const control::TokenNonce nonce{0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
  auto r = default_launch_options();
  // The image ARN is 56 bytes, so it is kept whole; a longer scope keeps its last 64 bytes.
  EXPECT_EQ(launch_client_token(r, kImage, nonce), "run-" + kImage + "-deadbeef00010203");
  // A 74-byte scope drops its 10 leading x bytes and keeps the last 64 s bytes. A set token_scope
  // is used in place of the image.
  r.token_scope = std::string(10, 'x') + std::string(64, 's');
  EXPECT_EQ(launch_client_token(r, kImage, nonce), "run-" + std::string(64, 's') + "-deadbeef00010203");
  r.client_token = "mine";
  // A caller's client_token is returned verbatim, with no prefix or nonce.
  EXPECT_EQ(launch_client_token(r, kImage, nonce), "mine");
}

// Checks r against kImage, resolves ARNs for us-west-2, and builds the body with the given
// payload. The client token is minted with a value-initialized nonce, which gives the sixteen
// zeros in the expected text. The result is then serialized.
std::string body_of(const RunRequest& r, const std::string& payload) {
  const auto checked = launch_check_request(r, kImage);
  auto arns = control::check_launch_request(Region::us_west_2(), checked);
  EXPECT_TRUE(arns.has_value());
  return control::write_run_zizorir_body(
      run_zizorir_body(checked, std::move(*arns), payload, launch_client_token(r, kImage, {}), r));
}

TEST(LaunchRequest, BodyCarriesConnectorsIdlePolicyPayloadAndToken) {
  const std::string kManaged = "arn:aws:lambda:us-west-2:aws:network-connector:aws-network-connector:";
  auto r = default_launch_options();
  // Defaults give one ALL_INGRESS connector, no egress, imageVersion or logging member, and the
  // payload embedded as an escaped JSON string.
  EXPECT_EQ(body_of(r, R"({"agent_token":"t"})"),
            R"({"imageIdentifier":")" + kImage + R"(","ingressNetworkConnectors":[")" + kManaged +
                R"(ALL_INGRESS"],"idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":600,)"
                R"("autoResumeEnabled":false},"maximumDurationInSeconds":3600,)"
                R"("runHookPayload":"{\"agent_token\":\"t\"}","clientToken":"run-)" +
                kImage + R"(-0000000000000000"})");

  r.egress = true;
  r.shell = true;
  r.max_idle_sec = 60;
  r.suspended_sec = 120;
  r.auto_resume = true;
  r.max_duration_sec = 900;
  r.image_version = "3";
  // Disabled logging adds a logging member holding an empty disabled object. The client token ct
  // is then used verbatim.
  r.logging = control::LoggingChoice::disabled();
  r.client_token = "ct";
  r.agent_token = "t";
  EXPECT_EQ(body_of(r, "{}"),
            R"({"imageIdentifier":")" + kImage + R"(","imageVersion":"3","ingressNetworkConnectors":[")" + kManaged +
                R"(HTTP_INGRESS",")" + kManaged + R"(SHELL_INGRESS"],"egressNetworkConnectors":[")" + kManaged +
                R"(INTERNET_EGRESS"],"idlePolicy":{"maxIdleDurationSeconds":60,"suspendedDurationSeconds":120,)"
                R"("autoResumeEnabled":true},"maximumDurationInSeconds":900,"runHookPayload":"{}",)"
                R"("logging":{"disabled":{}},"clientToken":"ct"})");
}

TEST(EgressPosture, NoOptionsSealAndTenCustomerConnectorsPass) {
  const std::string arn = "arn:aws:lambda:us-west-2:123456789012:network-connector:vpc";
  // Covers all twelve combinations of egress, deny and customer connector count (0, 1 or 10).
  for (bool egress : {false, true})
    for (bool deny : {false, true})
      for (std::size_t n : {0u, 1u, 10u}) {
        auto posture = control::resolve_egress(egress, std::vector<std::string>(n, arn), deny, Region::us_west_2());
        if (posture) {
          // Whatever the options, an accepted posture is never Sealed.
          EXPECT_NE(*posture, control::EgressPosture::Sealed);
        }
        // Only egress with deny, or egress with customer connectors, is refused.
        EXPECT_EQ(posture.has_value(), !(egress && (deny || n > 0))) << egress << deny << n;
      }
}

}  // namespace
}  // namespace zz::sandbox::launch_request_test
