// The agent module functions over any `Session`: installing Bedrock access, reading back what a VM
// was provisioned with, and prompting an agent. A sandbox's session holds the sandbox's lock for
// the whole operation, as every session call does.
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/agents/agent_ops.hpp"
#include "bindings/py/agents/agents.hpp"
#include "bindings/py/exec/exec.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/agents/install.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;

// Captures the rows, the token's text and the region name by value into the lambda, because the
// awaitable runs after this call returns. The region is turned into an owned std::string for that
// reason. Only the token's text and region reach the VM; its other fields are dropped here.
asio::awaitable<Status> install_body(SessionHandle session, std::vector<agents::AgentSpec> agents,
                                     agents::BearerToken token) {
  // on_live's template argument is the lambda's success type: void here, because an install
  // answers only success or failure.
  return on_live<void>(std::move(session),
                       [rows = std::move(agents), text = std::move(token.token),
                        region = std::string(region_name(token.region))](session::DaemonSession s) {
                         return agents::install_agent_env(std::move(s), rows, text, region);
                       });
}

// Takes nothing but the session, so it works for a process that holds only a session and must
// learn what to provision again.
asio::awaitable<Result<std::vector<agents::AgentSpec>>> installed_body(SessionHandle session) {
  return on_live<std::vector<agents::AgentSpec>>(
      std::move(session), [](session::DaemonSession s) { return agents::read_agent_marker(std::move(s)); });
}

// Not a coroutine, because nothing here is co_awaited. The options are therefore checked when the
// Python function is called, before the awaitable is driven.
asio::awaitable<Result<ExecHandle>> access_prompt_body(SessionHandle session, agents::AgentSpec agent, std::string task,
                                                std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                                std::string permission_mode, bool reap_group_on_exit) {
  // A refused combination (for example a bad timeout or an unknown permission mode) raises here,
  // so nothing reaches the daemon.
  agents::PromptOptions options =
      prompt_options_or_raise(timeout_sec, std::move(exec_id), permission_mode,
                              reap_group_on_exit);
  // Every argument is moved into the operation, which owns them for as long as it runs.
  return start_prompt_op(std::move(session), std::move(agent), std::move(task), std::move(options));
}

}  // namespace

// Each body is registered twice: as a blocking function and as an `_async` awaitable twin that
// drives the same body. The text before "--" is the CPython text-signature line.
ZZ_DEFINITION void register_agent_access(Registrar& r) {
  r.add_function(function_def<&install_body>(
      "install_agent_access(session, agents, token)\n--\n\n"
      "Installs Bedrock access for `agents` in the VM behind `session`.\n"
      "\n"
      "Writes the agents' environment file (with `token`), Codex's configuration when Codex is\n"
      "among them, and the marker `installed_agents` reads, then hands /workspace to the agent\n"
      "user. Re-run it with a fresh token to refresh access."));
  // OnCancel::Abort lets cancellation stop the install between steps, which is why the docstring
  // warns that uploaded files remain.
  r.add_function(awaitable_function_def<&install_body, OnCancel::Abort>(
      "install_agent_access_async(session, agents, token)\n--\n\n"
      "The awaitable twin of `install_agent_access`. Cancelling it stops at the next step; files\n"
      "already uploaded stay in the VM."));
  // Reads back only what install_agent_access wrote, so it answers for a VM whose access was
  // installed.
  r.add_function(function_def<&installed_body>(
      "installed_agents(session)\n--\n\n"
      "The agents the VM behind `session` was provisioned with, read from its marker, so that a\n"
      "process holding only a session knows what to provision again."));
  r.add_function(awaitable_function_def<&installed_body, OnCancel::Abort>(
      "installed_agents_async(session)\n--\n\nThe awaitable twin of `installed_agents`."));
}

// The prompt functions take an AgentSpec directly rather than an agent name. Any session works,
// unlike AgentVm.prompt, which resolves the name against its own rows.
ZZ_DEFINITION void register_agent_prompts(Registrar& r) {
  r.add_function(function_def<&access_prompt_body>(
      "prompt_agent(session, agent, task, *, timeout_sec=None, exec_id=None, permission_mode=\"agent-default\", "
      "reap_group_on_exit=False)\n--\n\n"
      "Starts one task for the agent of `agent` (an `AgentSpec`) and returns its handle. Does not\n"
      "wait. Any session whose VM had access installed will do."));
  // With Abort, cancelling after the start request was sent can leave a task running that has no
  // handle; a caller-chosen exec_id is the only way to find it.
  r.add_function(awaitable_function_def<&access_prompt_body, OnCancel::Abort>(
      "prompt_agent_async(session, agent, task, *, timeout_sec=None, exec_id=None, "
      "permission_mode=\"agent-default\", reap_group_on_exit=False)\n--\n\n"
      "The awaitable twin of `prompt_agent`. Cancelled before the daemon answered, the task may\n"
      "have started; pass your own `exec_id` to find it afterwards."));
}

}  // namespace zz::py
