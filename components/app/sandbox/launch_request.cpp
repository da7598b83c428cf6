/*
 * Turns RunRequest options into the pieces of one RunZizorir call: the client-token rule, a
 * generated agent token, the guest env, the connector list, the locally checked request, the
 * client token and the final body. Only generate_agent_token touches a port, the entropy one; the
 * rest derive values from the request alone.
 */
#include "components/app/sandbox/launch_request.hpp"

#include <algorithm>
#include <array>

#include "platform/codec/base64.hpp"

namespace zz::sandbox {

// Rvalue-qualified so it chains on a temporary, as in default_launch_options().with_image("name");
// the updated request is moved out.
RunRequest RunRequest::with_image(std::string identifier) && {
  image_identifier = std::move(identifier);
  return std::move(*this);
}

RunRequest default_launch_options() { return RunRequest{}; }

Status check_client_token_rule(const RunRequest& request) {
  // With client_token set, a missing agent_token or identity=true is refused. Without
  // client_token, the rule always passes.
  if (request.client_token && (!request.agent_token || request.identity))
    return fail(ErrorKind::InvalidArg,
                "a stable client_token requires an explicit agent_token and identity=false; persist identical "
                "launch parameters before retrying");
  return {};
}

Result<std::string> generate_agent_token(Entropy& entropy) {
  std::array<std::uint8_t, 32> bytes{};
  ZZ_CHECK(entropy.fill(bytes));
  // A failed fill returns before encoding. 32 bytes encode to 64 hex characters.
  return codec::hex_encode(std::span<const unsigned char>(bytes.data(), bytes.size()));
}

std::map<std::string, std::string> launch_env_of(const RunRequest& request) {
  auto env = request.launch_env;
  if (request.deny_egress) {
    // Port 1 on loopback refuses at once, so a client honouring the variables fails fast.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      env.try_emplace(name, "http://127.0.0.1:1");
  }
  return env;
}

std::vector<control::IngressConnector> launch_connectors(bool egress, bool shell) {
  using C = control::IngressConnector;
  std::vector<C> list{C::AllIngress};
  // add skips duplicates. With egress and shell both set, [ALL_INGRESS] becomes [ALL_INGRESS,
  // INTERNET_EGRESS], then [INTERNET_EGRESS, HTTP_INGRESS, SHELL_INGRESS].
  auto add = [&](C c) {
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  };
  if (egress) add(C::InternetEgress);
  if (shell) {
    std::erase(list, C::AllIngress);
    add(C::HttpIngress);
    add(C::ShellIngress);
  }
  return list;
}

control::RunZizorirRequest launch_check_request(const RunRequest& request, std::string image_identifier) {
  control::RunZizorirRequest r;
  r.image_identifier = std::move(image_identifier);
  r.image_version = request.image_version;
  r.execution_role_arn = request.execution_role_arn;
  r.client_token = request.client_token;
  r.connectors = launch_connectors(request.egress, request.shell);
  r.egress_connector_arns = request.egress_network_connectors;
  r.logging = request.logging;
  r.maximum_duration_seconds = request.max_duration_sec;
  r.max_idle_seconds = request.max_idle_sec;
  return r;
}

std::string launch_client_token(const RunRequest& request, std::string_view image_arn,
                                const control::TokenNonce& nonce) {
  // A caller's token wins. Otherwise token_scope, when present, replaces the image ARN as the
  // scope.
  if (request.client_token) return *request.client_token;
  return control::mint_client_token(true, request.token_scope ? std::string_view(*request.token_scope) : image_arn,
                                    nonce);
}

control::RunZizorirBody run_zizorir_body(const control::RunZizorirRequest& checked, control::ConnectorArns arns,
                                         std::string run_hook_payload, std::string client_token,
                                         const RunRequest& request) {
  control::RunZizorirBody body;
  body.image_identifier = checked.image_identifier;
  body.image_version = checked.image_version;
  body.execution_role_arn = checked.execution_role_arn;
  body.ingress_network_connectors = std::move(arns.ingress);
  body.egress_network_connectors = std::move(arns.egress);
  // The idle policy and auto_resume come from the raw request, because the checked request carries
  // no suspended window or auto-resume flag.
  body.idle_policy = {request.max_idle_sec, request.suspended_sec, request.auto_resume};
  body.maximum_duration_seconds = request.max_duration_sec;
  body.run_hook_payload = std::move(run_hook_payload);
  body.logging = checked.logging;
  body.client_token = std::move(client_token);
  return body;
}

}  // namespace zz::sandbox
