// The coding-agent group: AgentSpec, AgentVm, BearerToken, then the agent module functions.
#pragma once

#include <memory>
#include <vector>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/agents/bedrock_token.hpp"
#include "components/app/agents/profiles.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::py {

// What a Python `AgentVm` holds: the agent rows it was made with (checked, in the caller's order),
// its region, and the shared sandbox cell that its `Sandbox` and `Session` objects share.
struct AgentVmHandle {
  std::vector<agents::AgentSpec> agents;
  Region region;
  std::shared_ptr<sandbox::SharedSandbox> cell;
  rt::MadeInProcess made;
};

void register_agents(Registrar& r);

// The module functions of each part of the group, registered after the three classes in this order.
void register_agent_constants(Registrar& r);
void register_agent_access(Registrar& r);
void register_bearer_token_mints(Registrar& r);
void register_agent_prompts(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::agents::AgentSpec, "AgentSpec");
ZZ_PY_CLASS(zz::agents::BearerToken, "BearerToken");
ZZ_PY_CLASS(zz::py::AgentVmHandle, "AgentVm");
