// Everything a launch decides before its first network call: the guards, the egress posture, the
// image, the agent token and identity, the run-hook payload and the locally checked request. A
// refusal here leaves the sandbox untouched and sends nothing.
#pragma once

#include <optional>
#include <string>

#include "components/app/sandbox/launch_request.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::sandbox {

struct LaunchPlan {
  control::EgressPosture egress_posture;
  std::string agent_token;
  std::optional<TunnelIdentity> tunnel_identity;  // kept once the VM is launched
  std::string run_hook_payload;
  // The image is still the caller's identifier: a bare name is resolved by one listing next.
  control::RunZizorirRequest request;
};

Result<LaunchPlan> plan_launch(const Sandbox& sandbox, const RunRequest& request);

}  // namespace zz::sandbox
