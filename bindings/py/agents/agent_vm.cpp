// The Python `AgentVm`: a sandbox plus the agents it is built for. Construction, adoption, launch,
// detach and teardown are the sandbox's own flows; what is added here is the agent rows, their
// checks, and the launch's fixed choices (egress on, the agents' token scope, no identity).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/agents/agent_ops.hpp"
#include "bindings/py/agents/agent_vm_images.hpp"
#include "bindings/py/agents/agents.hpp"
#include "bindings/py/args.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/names/names.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/lifecycle_args.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "bindings/py/sandbox/sandbox_ops.hpp"
#include "components/app/agents/agent_image.hpp"
#include "components/app/control/model/logging_choice.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using agents::AgentSpec;
using Rows = std::vector<AgentSpec>;

// 900 s, fifteen minutes, used by prompt_sync when `timeout` is omitted; the docstring states this
// figure, so both must change together.
constexpr double kDefaultPromptSyncSeconds = 900.0;

// Defaults are used only when the argument is absent (None). An explicitly passed list, even an
// empty one, goes to check_agent_rows, whose refusal raises.
Rows rows_or_raise(std::optional<Rows> given) {
  Rows rows = given ? std::move(*given) : agents::default_agent_specs();
  if (auto checked = agents::check_agent_rows(rows); !checked) raise_error(std::move(checked).error());
  return rows;
}

// Awaits the sandbox-making operation, then pairs its cell with the rows and region. If the
// sandbox is not made, its failure is returned and no AgentVm exists. The SandboxHandle's second
// member is dropped.
asio::awaitable<Result<AgentVmHandle>> wrap(asio::awaitable<Result<SandboxHandle>> making, Rows rows, Region region) {
  ZZ_CO_ASSIGN(SandboxHandle sandbox, co_await std::move(making));
  co_return AgentVmHandle{std::move(rows), std::move(region), std::move(sandbox.cell), {}};
}

// ---- construction ----

asio::awaitable<Result<AgentVmHandle>> create_body(Region region, std::optional<Rows> agents) {
  // create_body has no co_await, so bad rows raise when it is called, before new_sandbox_op is
  // driven. The same holds for adopt_body and agent_vm_from_name_body.
  Rows rows = rows_or_raise(std::move(agents));
  return wrap(new_sandbox_op(region), std::move(rows), region);
}

// The blocking constructor drives the same body as create_async to completion with block_on.
Result<AgentVmHandle> make_agent_vm(Region region, std::optional<Rows> agents) {
  return block_on(create_body(std::move(region), std::move(agents)));
}

asio::awaitable<Result<AgentVmHandle>> adopt_body(Region region, std::string zizorir_id, std::string endpoint,
                                                  std::string agent_token, std::optional<Rows> agents,
                                                  std::optional<std::uint16_t> port) {
  // The rows are checked but not compared with what the VM actually carries; the caller's `agents`
  // is taken as stated.
  Rows rows = rows_or_raise(std::move(agents));
  return wrap(adopt_op(region, std::move(zizorir_id), std::move(endpoint), std::move(agent_token), port),
              std::move(rows), region);
}

asio::awaitable<Result<AgentVmHandle>> agent_vm_from_name_body(Region region, std::string name, NameRegistryHandle registry,
                                                      std::optional<Rows> agents, std::optional<std::uint16_t> port) {
  Rows rows = rows_or_raise(std::move(agents));
  // Only the registry's store is handed on; the name lookup and adoption happen in from_name_op.
  return wrap(from_name_op(region, std::move(name), std::move(registry.store), port), std::move(rows), region);
}

// ---- launch, detach, teardown ----

asio::awaitable<Result<SessionHandle>> launch_body(
    const AgentVmHandle& self, std::string image_identifier, std::optional<std::string> execution_role_arn,
    std::optional<std::string> agent_token, std::optional<std::string> client_token,
    std::optional<std::uint32_t> max_idle_sec, std::optional<std::uint32_t> suspended_sec, bool auto_resume,
    std::optional<std::uint32_t> max_duration_sec, std::optional<std::string> image_version,
    std::optional<std::vector<std::string>> egress_network_connectors, std::optional<std::string> log_group,
    std::optional<std::string> log_stream, bool disable_logging, std::optional<TextMap> launch_env, bool shell,
    std::optional<double> ready_timeout) {
  // Starts from the core's defaults and overrides only what the caller passed. The optional
  // integers fall back to the default value through value_or, which is where the documented idle
  // and duration figures come from.
  sandbox::RunRequest request = sandbox::default_launch_options();
  // seconds_or_raise raises on an unusable number before anything is launched.
  if (ready_timeout) request.ready_timeout = seconds_or_raise(*ready_timeout);
  // The log group, log stream and disable flag are validated together; a conflicting choice raises
  // here, because launch_body returns run_op's awaitable without co_await.
  auto logging = control::logging_choice_from_args(std::move(log_group), std::move(log_stream), disable_logging);
  if (!logging) raise_error(std::move(logging).error());
  request.image_identifier = std::move(image_identifier);
  request.image_version = std::move(image_version);
  request.execution_role_arn = std::move(execution_role_arn);
  request.agent_token = std::move(agent_token);
  request.client_token = std::move(client_token);
  request.max_idle_sec = max_idle_sec.value_or(request.max_idle_sec);
  request.suspended_sec = suspended_sec.value_or(request.suspended_sec);
  request.auto_resume = auto_resume;
  request.max_duration_sec = max_duration_sec.value_or(request.max_duration_sec);
  // The caller's VPC connectors replace the managed internet egress; the agents need one or the other.
  if (egress_network_connectors && !egress_network_connectors->empty()) {
    request.egress_network_connectors = std::move(*egress_network_connectors);
    request.egress = false;
  } else {
    request.egress = true;
  }
  request.logging = std::move(*logging);
  // Copies the Python text map into the request's std::map, which orders the entries by key.
  if (launch_env) request.launch_env = std::map<std::string, std::string>(launch_env->begin(), launch_env->end());
  request.shell = shell;
  // The token scope comes from the agent rows, so VMs built for different agent sets get different
  // scopes.
  request.token_scope = agents::agent_vm_name_prefix(self.agents);
  // These choices are fixed for agent VMs regardless of arguments: no identity, egress never
  // denied, and the launch waits for the daemon.
  request.identity = false;
  request.deny_egress = false;
  request.wait = true;
  // Runs on the shared cell. Registered with OnCancel::Detach, so a cancelled await leaves the
  // launch to finish and the VM remains this object's to terminate.
  return run_op(self.cell, std::move(request));
}

Ref detach_body(const AgentVmHandle& self) {
  // Blocks the calling thread for the lock, so a detach cannot interleave with a running prompt or
  // launch on the same cell.
  auto guard = lock_sandbox_blocking(*self.cell);
  auto record = sandbox::detached_record(self.cell->sandbox);
  if (!record) raise_error(std::move(record).error());
  // The record is read and converted before mark_detached, so a refused record leaves the sandbox
  // unmarked and still this object's.
  Ref detached = Ref::check(to_py(std::move(*record)));
  sandbox::mark_detached(self.cell->sandbox);
  return detached;
}

asio::awaitable<sandbox::TeardownReport> terminate_body(const AgentVmHandle& self, bool delete_image,
                                                        bool delete_log_group,
                                                        std::optional<std::uint32_t> delete_attempts,
                                                        std::optional<double> delete_backoff,
                                                        Defaulted<WaitForTerminated> wait_for_terminated) {
  // Folds the five teardown arguments into one options value; terminate_sandbox answers with a
  // report rather than a Result, which is how terminate never raises a teardown failure.
  const sandbox::TeardownOptions options = teardown_options_from_args(
      delete_image, delete_log_group, delete_attempts, delete_backoff, wait_for_terminated);
  return sandbox::terminate_sandbox(self.cell, options);
}

// Returns a new reference to the same object, so `with AgentVm(...) as vm` binds the VM itself.
Ref agent_vm_enter_body(PyObject* self) { return Ref::borrow(self); }
// ready_self_coroutine gives __aenter__ an awaitable that yields self; the name is passed for its
// own messages.
Ref agent_vm_aenter_body(PyObject* self) { return ready_self_coroutine(self, "AgentVm.__aenter__"); }

// The three exception arguments are ignored; teardown always runs. The bool from leave_block_op is
// what __exit__ returns.
bool agent_vm_exit_body(const AgentVmHandle& self, std::optional<Unread>, std::optional<Unread>, std::optional<Unread>) {
  return block_on(leave_block_op(self.cell));
}

asio::awaitable<bool> aexit_body(const AgentVmHandle& self, std::optional<Unread>, std::optional<Unread>,
                                 std::optional<Unread>) {
  return leave_block_op(self.cell);
}

// ---- the agents' work ----

asio::awaitable<Result<agents::BearerToken>> install_access_body(const AgentVmHandle& self,
                                                                 std::optional<agents::BearerToken> token,
                                                                 std::optional<double> ttl_seconds) {
  // kTokenDuration is the fallback for a caller-supplied token. ttl_seconds is read only when no
  // token is given, so a ttl passed alongside a token is neither checked nor used.
  TimeSpan lifetime = agents::kTokenDuration;
  if (!token) {
    // token_ttl_or_default applies the default when ttl_seconds is None and refuses a lifetime it
    // does not accept, presumably one above the max_token_lifetime_sec constant.
    auto ttl = agents::token_ttl_or_default(ttl_seconds);
    if (!ttl) raise_error(std::move(ttl).error());
    lifetime = *ttl;
  }
  return vm_install_access_op(self.cell, self.agents, self.region, std::move(token), lifetime);
}

// The VM's row for `agent`; a name that is no agent, or one this VM does not carry, is raised.
AgentSpec row_or_raise(const AgentVmHandle& self, const std::string& agent) {
  auto kind = agents::agent_kind_from_str(agent);
  if (!kind) raise_error(std::move(kind).error());
  // The VM's own row is used, so the model and cli_version are the ones the VM was built for, not
  // values given per prompt.
  auto row = agents::spec_for_agent(self.agents, *kind);
  if (!row) raise_error(std::move(row).error());
  return std::move(*row);
}

asio::awaitable<Result<ExecHandle>> agent_vm_prompt_body(const AgentVmHandle& self, std::string agent, std::string task,
                                                std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                                std::string permission_mode, bool reap_group_on_exit) {
  // The options are checked before the agent name. A call with both a bad timeout and an unknown
  // agent reports the timeout.
  agents::PromptOptions options =
      prompt_options_or_raise(timeout_sec, std::move(exec_id), permission_mode, reap_group_on_exit);
  AgentSpec row = row_or_raise(self, agent);
  return vm_prompt_op(self.cell, std::move(row), std::move(task), std::move(options));
}

asio::awaitable<Result<ExecResult>> prompt_sync_body(const AgentVmHandle& self, std::string agent, std::string task,
                                                     Defaulted<double> timeout, std::optional<std::string> exec_id,
                                                     std::string permission_mode, bool reap_group_on_exit) {
  // Defaulted lets an omitted timeout become 900 s. This differs from prompt, where None is passed
  // on for the options layer to default.
  agents::PromptOptions options = prompt_options_or_raise(timeout.value_or(kDefaultPromptSyncSeconds),
                                                          std::move(exec_id), permission_mode, reap_group_on_exit);
  AgentSpec row = row_or_raise(self, agent);
  // Holds the sandbox lock for the whole run (see vm_prompt_sync_op); cancelling ends only the
  // client's wait.
  return vm_prompt_sync_op(self.cell, std::move(row), std::move(task), std::move(options));
}

// ---- getters ----

Rows agents_of(const AgentVmHandle& self) {
  // Returns copies in the order sorted_agent_refs gives, so the getter is stable whatever order
  // the rows were passed in; self.agents itself keeps the caller's order.
  Rows sorted;
  for (const AgentSpec* row : agents::sorted_agent_refs(self.agents)) sorted.push_back(*row);
  return sorted;
}

Region agent_vm_region_of(const AgentVmHandle& self) { return self.region; }
// Shares the cell rather than copying the sandbox, so the Sandbox object uses the same lock and
// sees the same state.
SandboxHandle sandbox_of(const AgentVmHandle& self) { return SandboxHandle{self.cell, {}}; }

std::optional<SessionHandle> agent_vm_session_of(const AgentVmHandle& self) {
  // Checks for a session under the lock. The returned handle shares the cell, so it follows later
  // launches and teardowns rather than freezing this session.
  auto guard = lock_sandbox_blocking(*self.cell);
  if (!self.cell->sandbox.session) return std::nullopt;
  return SessionHandle{self.cell, {}};
}

std::string agent_vm_repr(const AgentVmHandle& self) {
  std::string names;
  // Names are listed in stored order, unlike the sorted `agents` getter. They are gathered before
  // the lock because the rows live outside the sandbox.
  for (const AgentSpec& row : self.agents) {
    if (!names.empty()) names += ", ";
    names += repr_text(agents::agent_kind_name(row.kind));
  }
  auto guard = lock_sandbox_blocking(*self.cell);
  const sandbox::Sandbox& s = self.cell->sandbox;
  // zizorir_id shows None until the sandbox has a record, as for a VM built but never launched.
  const std::optional<std::string> id = s.record ? std::optional<std::string>(s.record->id) : std::nullopt;
  return codec::cat("AgentVm(agents=[", names, "], lifecycle=", control::zizorir_state_name(s.lifecycle),
                    ", zizorir_id=", repr_optional(id, [](const std::string& v) { return repr_text(v); }), ")");
}

// Shared by the launch and launch_async docstrings. It starts at the keyword marker and closes the
// signature's parenthesis; each doc supplies its own "name($self, " prefix.
constexpr const char* kLaunchParams =
    "*, image_identifier, execution_role_arn=None, agent_token=None, client_token=None, max_idle_sec=None, "
    "suspended_sec=None, auto_resume=False, max_duration_sec=None, image_version=None, "
    "egress_network_connectors=None, log_group=None, log_stream=None, disable_logging=False, launch_env=None, "
    "shell=False, ready_timeout=None)";

// Attaches docs, constructors, methods, twins, getters and repr to the AgentVm type; the
// image-step methods are added by define_agent_vm_images.
ZZ_DEFINITION void define(ClassDef<AgentVmHandle>& c) {
  c.doc("AgentVm(region, agents=None)\n--\n\n"
        "One VM with coding agents in it: the sandbox plus the specs it is built for.\n"
        "\n"
        "The steps of `agent-up` and `agent-prompt`, one method each: `find_image`, or\n"
        "`build_artifact`, your own upload and `build_image` (or `ensure_image` for all three);\n"
        "then `launch`; `install_access`; `prompt` or `prompt_sync`; `terminate`. `sandbox` and\n"
        "`session` reach the same VM for suspend, resume, file transfers and any other exec.\n"
        "Every step that calls AWS or the VM has an awaitable `_async` twin that drives the\n"
        "same operation.");
  c.constructor<&make_agent_vm>();
  c.static_awaitable<&create_body, OnCancel::Abort>(
      "create_async(region, agents=None)\n--\n\nThe awaitable twin of `AgentVm(region, agents)`.");
  c.static_method<&adopt_body>(
      "adopt(region, zizorir_id, endpoint, agent_token, agents=None, *, port=None)\n--\n\n"
      "An agent VM for a VM another process launched; see `Sandbox.adopt`.\n"
      "\n"
      "`agents` states what the VM carries and defaults to Claude Code alone; read\n"
      "`installed_agents(session)` first when the adopting process does not know.");
  c.static_awaitable<&adopt_body, OnCancel::Abort>(
      "adopt_async(region, zizorir_id, endpoint, agent_token, agents=None, *, port=None)\n--\n\n"
      "The awaitable twin of `AgentVm.adopt`.");
  c.static_method<&agent_vm_from_name_body>(
      "from_name(region, name, registry, agents=None, *, port=None)\n--\n\n"
      "Adopts the agent VM registered as `name` in `registry`; see `Sandbox.from_name`.");
  c.static_awaitable<&agent_vm_from_name_body, OnCancel::Abort>(
      "from_name_async(region, name, registry, agents=None, *, port=None)\n--\n\n"
      "The awaitable twin of `AgentVm.from_name`.");
  // Held in a function-level static so the pointer from c_str stays valid after define returns.
  static const std::string launch_doc = std::string("launch($self, ") + kLaunchParams +
      "\n--\n\n"
      "Launches with egress and waits for the daemon to answer.\n"
      "\n"
      "Egress is not optional: neither agent reaches Bedrock without it. The managed internet\n"
      "connector is the default; `egress_network_connectors` replaces it with customer-managed\n"
      "VPC connectors, whose VPC must route to Bedrock. The idle keywords default to the core's\n"
      "figures (ten-minute idle and suspended windows, a one-hour ceiling); a multi-hour session\n"
      "raises `max_duration_sec` and polls `health` from outside to stay awake.\n"
      "`image_identifier` is an image ARN or a bare image name, resolved with one\n"
      "`ListZizorirImages` read (`PreconditionError` for a name no image carries). `launch_env`,\n"
      "`shell` and `ready_timeout` mean what they mean on `Sandbox.run`: `ready_timeout` bounds\n"
      "the wait for RUNNING, and the wait for the daemon after it is\n"
      "`session_constants()[\"defaultReadyTimeoutSeconds\"]`.";
  c.method<&launch_body, OnCancel::Detach>(launch_doc.c_str());
  static const std::string launch_async_doc = std::string("launch_async($self, ") + kLaunchParams +
      "\n--\n\n"
      "The awaitable twin of `launch`, with its keywords. A lifecycle transition: cancelling the\n"
      "awaitable leaves the launch running to completion, so the VM it starts is still this\n"
      "object's to terminate.";
  c.awaitable<&launch_body, OnCancel::Detach>(launch_async_doc.c_str());
  c.method<&detach_body>(
      "detach($self)\n--\n\n"
      "Hands the VM off to another process (see `Sandbox.detach`); the adopter passes the same\n"
      "agents to `AgentVm.adopt`.");
  c.method<&terminate_body, OnCancel::Detach>(
      "terminate($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, "
      "wait_for_terminated=...)\n--\n\n"
      "Tears down, best-effort, never raising; see `Sandbox.terminate`.");
  c.awaitable<&terminate_body, OnCancel::Detach>(
      "terminate_async($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, "
      "delete_backoff=None, wait_for_terminated=...)\n--\n\n"
      "The awaitable twin of `terminate`; see `Sandbox.terminate_async`.");
  // method_and_twin registers the blocking method and its `_async` twin; the second text holds the
  // cancellation note, which concerns only the twin.
  c.method_and_twin<&install_access_body, OnCancel::Abort>(
      "install_access($self, *, token=None, ttl_seconds=None)\n--\n\n"
      "Installs Bedrock access for this VM's agents and returns the token used.\n"
      "\n"
      "Without `token`, one is minted from the default credential chain for this VM's region,\n"
      "living `ttl_seconds` (twelve hours by default). Its `expires_at` says when to call again:\n"
      "a fresh token overwrites the same files.",
      "Cancelling it stops at the next step; files already uploaded stay in the VM.");
  c.method_and_twin<&agent_vm_prompt_body, OnCancel::Abort>(
      "prompt($self, agent, task, *, timeout_sec=None, exec_id=None, permission_mode=\"agent-default\", "
      "reap_group_on_exit=False)\n--\n\n"
      "Starts one task for `agent` and returns its handle. Does not wait.\n"
      "\n"
      "`permission_mode` is \"agent-default\" or \"unrestricted\"; neither grants root: the agent\n"
      "runs as uid 1000 in /workspace. `timeout_sec` is the daemon-side budget.",
      "Cancelled before the daemon answered, the task may have started; pass your own\n"
      "`exec_id` to find it afterwards.");
  // The doc's "timeout=..." marks a Defaulted argument whose value is kDefaultPromptSyncSeconds.
  c.method_and_twin<&prompt_sync_body, OnCancel::Abort>(
      "prompt_sync($self, agent, task, *, timeout=..., exec_id=None, permission_mode=\"agent-default\", "
      "reap_group_on_exit=False)\n--\n\n"
      "Runs one task for `agent` to its end and returns its `ExecResult`.\n"
      "\n"
      "`timeout` (900 s by default) is both the daemon-side budget and the client's wait.",
      "Cancelling it ends the wait only; the task keeps running in the VM until its own\n"
      "timeout.");
  define_agent_vm_images(c);
  c.method<&agent_vm_enter_body>("__enter__($self)\n--\n\n");
  // Detach makes teardown run to completion even if interrupted, matching `__aexit__`.
  c.method<&agent_vm_exit_body, OnCancel::Detach>(
      "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
      "Tears down on the way out, whatever happened inside the block; returns `False`, so an\n"
      "exception raised inside the block propagates.");
  c.method<&agent_vm_aenter_body>("__aenter__($self)\n--\n\n`async with AgentVm(...)`: returns the VM itself.");
  c.awaitable<&aexit_body, OnCancel::Detach>(
      "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
      "`__exit__`'s teardown, awaited; it runs to completion even when the task awaiting it is\n"
      "cancelled.");
  // The doc's "profile order" is the order agents_of takes from sorted_agent_refs.
  c.getter<&agents_of>("agents", "The specs this VM carries, in profile order.");
  c.getter<&agent_vm_region_of>("region");
  c.getter<&sandbox_of>("sandbox",
                        "The sandbox this VM drives, for suspend, resume, and the lifecycle getters; the same\n"
                        "lock, so a call here and a call there cannot interleave.");
  // Returns None until the sandbox holds a session.
  c.getter<&agent_vm_session_of>("session", "The session, once `launch` has run.");
  c.repr<&agent_vm_repr>();
}

}  // namespace

PyTypeObject* PyClass<AgentVmHandle>::make_type() { return class_type<AgentVmHandle>(define); }

}  // namespace zz::py
