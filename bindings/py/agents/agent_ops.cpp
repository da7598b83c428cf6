/*
 * Runs agent prompts and Bedrock access installs either through any session, or on an AgentVm's
 * shared sandbox cell. The session path hands a lambda to on_live, which receives the live
 * DaemonSession. The cell path first takes the cell's lock, then requires a launched session, then
 * calls the agents layer. The guard lives until co_return, so the lock covers the whole call: for
 * the synchronous prompt, that means the entire run. Each step's Result is unwrapped with
 * ZZ_CO_ASSIGN before the next step begins. A started exec is always answered as an ExecHandle
 * built by agent_ops_handle_of.
 */
#include "bindings/py/agents/agent_ops.hpp"

#include "bindings/py/error_bridge.hpp"
#include "components/app/agents/install.hpp"
#include "components/wiring/agents/bedrock_mint.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;

// The ExecRef is held through a shared_ptr to const, so copies of the handle share one immutable
// reference; the second member is left default.
ExecHandle agent_ops_handle_of(session::ExecRef ref) { return ExecHandle{std::make_shared<const session::ExecRef>(std::move(ref)), {}}; }

// The held session of a locked agent VM's sandbox.
Result<session::DaemonSession> require_launched_session(const sandbox::Sandbox& s) {
  // This is the only check between taking the lock and using the VM: a sandbox never launched, or
  // with no held session, fails with a Precondition error instead of reaching the daemon.
  if (!s.session) return fail(ErrorKind::Precondition, "this agent VM has not been launched; call `launch` first.");
  return *s.session;
}

}  // namespace

agents::PromptOptions prompt_options_or_raise(std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                              std::string_view permission_mode, bool reap_group_on_exit) {
  // Converts the Python-side arguments; the Result carries the refusal when they do not fit
  // together.
  auto options = agents::prompt_options_from_args(timeout_sec, std::move(exec_id), permission_mode, reap_group_on_exit);
  // Turns the refusal into a Python exception, so callers get plain PromptOptions back, never a
  // Result.
  if (!options) raise_error(std::move(options).error());
  return std::move(*options);
}

asio::awaitable<Result<ExecHandle>> start_prompt_op(SessionHandle session, agents::AgentSpec agent, std::string task,
                                                    agents::PromptOptions options) {
  // The lambda owns the agent, task and options; on_live gives it the live session.
  auto starting = on_live<session::ExecRef>(
      std::move(session), [agent = std::move(agent), task = std::move(task),
                           options = std::move(options)](session::DaemonSession s) {
        return agents::start_agent_prompt(std::move(s), agent, task, options);
      });
  // A failed start ends here with its error; only a started exec becomes a handle.
  ZZ_CO_ASSIGN(session::ExecRef ref, co_await std::move(starting));
  co_return agent_ops_handle_of(std::move(ref));
}

asio::awaitable<Result<ExecHandle>> vm_prompt_op(AgentCell cell, agents::AgentSpec agent, std::string task,
                                                 agents::PromptOptions options) {
  // Waits for the sandbox lock. Every other call on the same cell (launch, detach, getters that
  // lock) waits until this prompt has been started.
  auto guard = co_await cell->lock.lock();
  ZZ_CO_ASSIGN(session::DaemonSession s, require_launched_session(cell->sandbox));
  ZZ_CO_ASSIGN(session::ExecRef ref,
               co_await agents::start_agent_prompt(std::move(s), std::move(agent), std::move(task), std::move(options)));
  co_return agent_ops_handle_of(std::move(ref));
}

// Holds the lock until run_agent_prompt returns the final poll record. For a 900 s budget, other
// calls on the same VM can wait that long.
asio::awaitable<Result<ExecResult>> vm_prompt_sync_op(AgentCell cell, agents::AgentSpec agent, std::string task,
                                                      agents::PromptOptions options) {
  auto guard = co_await cell->lock.lock();
  ZZ_CO_ASSIGN(session::DaemonSession s, require_launched_session(cell->sandbox));
  ZZ_CO_ASSIGN(session::PollResponse record,
               co_await agents::run_agent_prompt(std::move(s), std::move(agent), std::move(task), std::move(options)));
  // describe_exec_outcome turns the daemon's poll record into the Python-facing ExecResult.
  co_return describe_exec_outcome(record);
}

asio::awaitable<Result<agents::BearerToken>> vm_install_access_op(AgentCell cell, std::vector<agents::AgentSpec> rows,
                                                                  Region region,
                                                                  std::optional<agents::BearerToken> token,
                                                                  TimeSpan lifetime) {
  // Minting happens before the lock is taken, so a slow credential-chain call does not block other
  // calls on the VM.
  if (!token) {
    // Here `region` and `lifetime` matter only for minting. With a caller-supplied token, both are
    // unused.
    ZZ_CO_ASSIGN(agents::BearerToken minted, co_await mint_bedrock_token_from_chain(std::move(region), lifetime));
    token = std::move(minted);
  }
  auto guard = co_await cell->lock.lock();
  ZZ_CO_ASSIGN(session::DaemonSession s, require_launched_session(cell->sandbox));
  // The token's own region goes to the VM, not the `region` argument. A supplied token minted for
  // another region installs that region.
  auto installed = co_await agents::install_agent_env(std::move(s), std::move(rows), token->token,
                                                      std::string(region_name(token->region)));
  if (!installed) co_return fail(std::move(installed).error());
  // The token actually used is returned, so the caller can read its expiry and know when to call
  // again.
  co_return std::move(*token);
}

}  // namespace zz::py
