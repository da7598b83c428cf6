// The options of one launch, and how they become the RunZizorir request: the managed connectors,
// the guest's launch env and the request's members.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "components/app/control/model/connector.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/logging_choice.hpp"
#include "components/app/control/model/request_bodies.hpp"
#include "components/app/control/model/token.hpp"
#include "platform/base/time_span.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/ports.hpp"

namespace zz::sandbox {

struct RunRequest {
  std::optional<std::string> image_identifier;  // an image ARN or a bare image name
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> agent_token;  // generated when absent
  std::optional<std::string> client_token;
  std::map<std::string, std::string> launch_env;
  bool identity = false;
  bool egress = false;
  std::vector<std::string> egress_network_connectors;
  bool deny_egress = false;
  bool shell = false;
  std::uint32_t max_idle_sec = 600;
  std::uint32_t suspended_sec = 600;
  bool auto_resume = false;
  std::uint32_t max_duration_sec = 3600;
  TimeSpan ready_timeout = TimeSpan::from_secs(300);
  std::optional<std::string> token_scope;
  bool wait = true;
  control::LoggingChoice logging;

  RunRequest with_image(std::string identifier) &&;
};

RunRequest default_launch_options();

// A stable client token replays the first attempt only if every parameter is identical, so it
// needs a token the caller keeps and no freshly drawn identity.
Status check_client_token_rule(const RunRequest& request);

// 32 bytes of the entropy port as 64 lower-case hexadecimal characters.
Result<std::string> generate_agent_token(Entropy& entropy);

// The caller's launch env; with deny_egress, each proxy variable the caller left unset points at a
// black hole.
std::map<std::string, std::string> launch_env_of(const RunRequest& request);

// [ALL_INGRESS]; egress adds INTERNET_EGRESS; shell swaps ALL_INGRESS for HTTP_INGRESS and
// SHELL_INGRESS.
std::vector<control::IngressConnector> launch_connectors(bool egress, bool shell);

// The request as the local checks read it, for the given image identifier.
control::RunZizorirRequest launch_check_request(const RunRequest& request, std::string image_identifier);

// "run-{scope or image ARN}-{nonce}" unless the caller brought a token.
std::string launch_client_token(const RunRequest& request, std::string_view image_arn,
                                const control::TokenNonce& nonce);

// The body sent: the checked request, its connector ARNs and the serialized run-hook payload.
control::RunZizorirBody run_zizorir_body(const control::RunZizorirRequest& checked, control::ConnectorArns arns,
                                         std::string run_hook_payload, std::string client_token,
                                         const RunRequest& request);

}  // namespace zz::sandbox
