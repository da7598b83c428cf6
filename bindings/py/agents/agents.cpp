/*
 * Registers the agent group: its three classes first, then each part's module functions, in a
 * fixed order.
 */
#include "bindings/py/agents/agents.hpp"

namespace zz::py {

ZZ_DEFINITION void register_agents(Registrar& r) {
  r.add_class<agents::AgentSpec>();
  r.add_class<AgentVmHandle>();
  r.add_class<agents::BearerToken>();
  register_agent_constants(r);
  register_agent_access(r);
  register_bearer_token_mints(r);
  register_agent_prompts(r);
}

}  // namespace zz::py
