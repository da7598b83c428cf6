// The Python `Sandbox`: one ZizorIR's whole life over the shared cell. Blocking methods release
// the interpreter lock while the core operation runs; the `_async` twins of the transitions run
// to their end when cancelled, since a launch or teardown abandoned halfway is a leak. Getters,
// the repr and `detach` take the sandbox's lock from the calling thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/args.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/lifecycle_args.hpp"
#include "bindings/py/sandbox/sandbox_from_name.hpp"
#include "bindings/py/sandbox/sandbox_images.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "bindings/py/sandbox/sandbox_ops.hpp"
#include "bindings/py/serve/serve.hpp"
#include "components/app/control/model/logging_choice.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace {

namespace asio = boost::asio;

// Used only by `wait_body` when `timeout` is None. It passes through `seconds_or_raise` like a
// caller's value, so `wait_until_running()` waits 300 s for RUNNING and
// `wait_until_running(timeout=60)` waits 60 s.
constexpr double kDefaultRunningTimeoutSeconds = 300.0;

// ---- construction ----

Result<SandboxHandle> make(Region region) { return block_on(new_sandbox_op(std::move(region))); }
// This is not a coroutine: it hands back the awaitable that `new_sandbox_op` made, and the region
// is moved into it. `make` runs the same operation through `block_on` on the calling thread, so
// the blocking constructor and its twin differ only in who drives the operation.
asio::awaitable<Result<SandboxHandle>> create_async_body(Region region) { return new_sandbox_op(std::move(region)); }

// Every field of the detached record is forwarded unchanged to `adopt_op`, with `port` left as
// None when omitted. The blocking `adopt` and `adopt_async` are both registered on this one body.
asio::awaitable<Result<SandboxHandle>> adopt_body(Region region, std::string zizorir_id, std::string endpoint,
                                                  std::string agent_token, std::optional<std::uint16_t> port) {
  return adopt_op(std::move(region), std::move(zizorir_id), std::move(endpoint), std::move(agent_token), port);
}

// ---- transitions ----

asio::awaitable<Result<SessionHandle>> run_body(
    const SandboxHandle& self, std::optional<std::string> image_identifier, std::optional<std::string> image_version,
    std::optional<std::string> execution_role_arn, std::optional<std::string> agent_token,
    std::optional<std::string> client_token, std::optional<TextMap> launch_env, bool identity, bool egress,
    std::optional<std::vector<std::string>> egress_network_connectors, bool deny_egress, bool shell,
    std::optional<std::uint32_t> max_idle_sec, std::optional<std::uint32_t> suspended_sec, bool auto_resume,
    std::optional<std::uint32_t> max_duration_sec, std::optional<double> ready_timeout,
    std::optional<std::string> token_scope, bool wait, std::optional<std::string> log_group,
    std::optional<std::string> log_stream, bool disable_logging) {
  // The three logging keywords are checked together before the request exists, so a refused
  // combination raises with no launch option read and no control-plane call made.
  auto logging = control::logging_choice_from_args(std::move(log_group), std::move(log_stream), disable_logging);
  if (!logging) raise_error(std::move(logging).error());
  // The request starts from the default launch options so that each keyword left as None below
  // keeps its default rather than becoming zero or empty.
  sandbox::RunRequest request = sandbox::default_launch_options();
  // `ready_timeout` is converted only when given. A refused number raises here, before any launch;
  // None leaves the default's `ready_timeout` in place.
  if (ready_timeout) request.ready_timeout = seconds_or_raise(*ready_timeout);
  request.image_identifier = std::move(image_identifier);
  request.image_version = std::move(image_version);
  request.execution_role_arn = std::move(execution_role_arn);
  request.agent_token = std::move(agent_token);
  request.client_token = std::move(client_token);
  // The caller's text map is copied into the ordered `std::map` the request holds. When
  // `launch_env` is None, the default's environment is kept.
  if (launch_env) request.launch_env = std::map<std::string, std::string>(launch_env->begin(), launch_env->end());
  request.identity = identity;
  request.egress = egress;
  // The connector list replaces the default only when given; None keeps whatever
  // `default_launch_options` put there.
  if (egress_network_connectors) request.egress_network_connectors = std::move(*egress_network_connectors);
  request.deny_egress = deny_egress;
  request.shell = shell;
  // `value_or` keeps the default for an omitted number. For example, `max_idle_sec=None` leaves
  // the default's idle limit, while `max_idle_sec=600` sets 600.
  request.max_idle_sec = max_idle_sec.value_or(request.max_idle_sec);
  request.suspended_sec = suspended_sec.value_or(request.suspended_sec);
  request.auto_resume = auto_resume;
  request.max_duration_sec = max_duration_sec.value_or(request.max_duration_sec);
  request.token_scope = std::move(token_scope);
  request.wait = wait;
  // The dereference relies on the refusal above: past that check, `logging` holds a value.
  request.logging = std::move(*logging);
  // The shared cell goes to the operation, not a copy of the sandbox, so the launch updates the
  // same state that sessions and getters read under the lock.
  return run_op(self.cell, std::move(request));
}

// None becomes the 300 s default before conversion, so the wait always has a bound. The blocking
// method and its awaitable twin are both registered on this body with `OnCancel::Abort`.
asio::awaitable<Result<SessionHandle>> wait_body(const SandboxHandle& self, std::optional<double> timeout) {
  return wait_running_op(self.cell, seconds_or_raise(timeout.value_or(kDefaultRunningTimeoutSeconds)));
}

// The suspend operation yields the lifecycle name it ended in, and `resume_body` yields a new
// session handle; both forward the cell and add nothing.
asio::awaitable<Result<std::string>> suspend_body(const SandboxHandle& self) { return suspend_op(self.cell); }
asio::awaitable<Result<SessionHandle>> resume_body(const SandboxHandle& self) { return resume_op(self.cell); }

asio::awaitable<sandbox::TeardownReport> terminate_body(const SandboxHandle& self, bool delete_image,
                                                        bool delete_log_group,
                                                        std::optional<std::uint32_t> delete_attempts,
                                                        std::optional<double> delete_backoff,
                                                        Defaulted<WaitForTerminated> wait_for_terminated) {
  // Every keyword is converted before `terminate_sandbox` is called, so a bad `delete_backoff` or
  // `wait_for_terminated` raises while the VM and image are still untouched.
  const sandbox::TeardownOptions options = teardown_options_from_args(
      delete_image, delete_log_group, delete_attempts, delete_backoff, wait_for_terminated);
  // `terminate_sandbox` yields a `TeardownReport` rather than a `Result`, so this body has no
  // error branch of its own.
  return sandbox::terminate_sandbox(self.cell, options);
}

// The record is made into its Python object before the sandbox is marked: a failure to make it
// leaves the sandbox as it was, and a marked sandbox always handed its record out.
Ref detach_body(const SandboxHandle& self) {
  // The guard spans reading the record, converting it and marking the sandbox. No other thread
  // that takes this lock sees the record handed out with the sandbox unmarked, or the reverse.
  auto guard = lock_sandbox_blocking(*self.cell);
  // `detached_record` can refuse, for example with no live VM or when the sandbox is already
  // detached. The error is raised while the guard is still in scope, so the lock is released on
  // the way out.
  auto record = sandbox::detached_record(self.cell->sandbox);
  if (!record) raise_error(std::move(record).error());
  Ref detached = Ref::check(to_py(std::move(*record)));
  // The sandbox is marked only after `Ref::check` has succeeded, which is the order the comment
  // above relies on.
  sandbox::mark_detached(self.cell->sandbox);
  return detached;
}

// ---- context managers ----

Ref enter_body(PyObject* self) { return Ref::borrow(self); }

// The three exception arguments are accepted as `Unread` and ignored. The block's outcome never
// changes the teardown; the method returns whatever `leave_block_op` yields, driven to its end on
// the calling thread.
bool exit_body(const SandboxHandle& self, std::optional<Unread>, std::optional<Unread>, std::optional<Unread>) {
  return block_on(leave_block_op(self.cell));
}

// The qualified name is given to the coroutine object, so the awaitable returned for `async with`
// reports itself as `Sandbox.__aenter__`.
Ref aenter_body(PyObject* self) {
  return ready_self_coroutine(self, "Sandbox.__aenter__");
}

// The same `leave_block_op` as `__exit__`, returned unstarted for the awaitable machinery to
// drive. It is registered with `OnCancel::Detach`, so cancelling the `async with` exit does not
// stop the teardown.
asio::awaitable<bool> aexit_body(const SandboxHandle& self, std::optional<Unread>, std::optional<Unread>,
                                 std::optional<Unread>) {
  return leave_block_op(self.cell);
}

// ---- getters: each reads under the sandbox's lock ----

template <auto Read>
auto locked(const SandboxHandle& self) {
  // `Read` is a compile-time function pointer, so each getter below is its own instantiation that
  // takes the guard, reads one field and releases the lock on return. The return type is whatever
  // that reader returns.
  auto guard = lock_sandbox_blocking(*self.cell);
  return Read(self.cell->sandbox);
}

std::string_view lifecycle_of(const sandbox::Sandbox& s) { return control::zizorir_state_name(s.lifecycle); }
bool token_installed_of(const sandbox::Sandbox& s) { return s.token_installed; }
bool image_exists_of(const sandbox::Sandbox& s) { return s.image_exists; }
bool was_terminated_of(const sandbox::Sandbox& s) { return s.was_terminated; }
std::uint32_t bootstrap_count_of(const sandbox::Sandbox& s) { return s.bootstrap_count; }
bool adopted_of(const sandbox::Sandbox& s) { return s.adopted; }
bool detached_of(const sandbox::Sandbox& s) { return s.detached; }
// None until the sandbox has a record, that is, before a launch or adoption has produced one.
// Afterwards the id is copied out, so the value outlives the guard.
std::optional<std::string> id_of(const sandbox::Sandbox& s) {
  return s.record ? std::optional<std::string>(s.record->id) : std::nullopt;
}
std::optional<std::string> endpoint_of(const sandbox::Sandbox& s) {
  return s.record ? std::optional<std::string>(s.record->endpoint) : std::nullopt;
}
std::optional<std::string> launch_image_arn_of(const sandbox::Sandbox& s) { return s.launch_image_arn; }
// The record's optional is passed through as it is. "No record" and "record without a reason" both
// give None, while an empty reason stays an empty string.
std::optional<std::string> state_reason_of(const sandbox::Sandbox& s) {
  return s.record ? s.record->state_reason : std::nullopt;
}
// The stored span is turned into float seconds; for example, a one-hour window reads 3600.0. A
// sandbox without a window gives None.
std::optional<double> suspended_window_of(const sandbox::Sandbox& s) {
  return s.suspended_window ? std::optional<double>(s.suspended_window->as_secs_f64()) : std::nullopt;
}
std::optional<TunnelIdentity> tunnel_identity_of(const sandbox::Sandbox& s) { return s.tunnel_identity; }
// The core's built image is turned into the record type the Python `Image` class exposes. No image
// gives None, not an empty record.
std::optional<images::BuiltImage> image_of(const sandbox::Sandbox& s) {
  if (!s.image) return std::nullopt;
  return images::image_record_from_built(*s.image);
}

// The getter cannot use `locked` because the handle it builds needs the shared cell, not just the
// sandbox. Each read yields a fresh handle that holds another reference to the cell, and so keeps
// the core value alive.
std::optional<SessionHandle> session_of(const SandboxHandle& self) {
  auto guard = lock_sandbox_blocking(*self.cell);
  if (!self.cell->sandbox.session) return std::nullopt;
  // The handle is made only when the core holds a session. Its second member is value-initialised.
  return SessionHandle{self.cell, {}};
}

// One guard covers all three fields, so the repr shows one consistent snapshot. The plain readers
// are called directly, which avoids the per-getter guard that `locked` would take.
std::string repr_of(const SandboxHandle& self) {
  auto guard = lock_sandbox_blocking(*self.cell);
  const sandbox::Sandbox& s = self.cell->sandbox;
  const auto id = id_of(s);
  // The id is rendered through `repr_optional`, so an unlaunched sandbox shows `zizorir_id=None`.
  // Only the lifecycle, id and bootstrap count appear, never the token or endpoint.
  return codec::cat("Sandbox(lifecycle=", repr_text(lifecycle_of(s)), ", zizorir_id=",
                    repr_optional(id, [](const std::string& v) { return repr_text(v); }),
                    ", bootstrap_count=", s.bootstrap_count, ")");
}

// Registration order fixes what the class exposes. The blocking constructor and its twin,
// adoption, `from_name`, and the transitions come first; the image methods and context managers
// follow, then the getters and the repr. Cancellable awaitables use `OnCancel::Abort` where
// nothing is under way yet (create, adopt, wait) and `OnCancel::Detach` where a VM or teardown is
// in flight.
ZZ_DEFINITION void define(ClassDef<SandboxHandle>& c) {
  c.doc("Sandbox(region)\n--\n\n"
        "One ZizorIR's whole life.\n"
        "\n"
        "The five transitions are `build_image`, `run`, `suspend`, `resume` and `terminate`;\n"
        "every state guard lives in the core, and each transition has an awaitable twin\n"
        "(`run_async` and so on) that drives the same operation. Use it as a context manager\n"
        "and leaving the block tears the VM down, whatever happened inside.");
  c.constructor<&make>();
  // The async twin is registered with `OnCancel::Abort`, so cancelling it abandons the
  // construction, unlike the transitions below.
  c.constructor_twin<&create_async_body, OnCancel::Abort>("It resolves credentials on the shared runtime.");
  c.static_method<&adopt_body>(
      "adopt(region, zizorir_id, endpoint, agent_token, *, port=None)\n--\n\n"
      "A sandbox for a VM another process launched, from its private record.\n"
      "\n"
      "The lifecycle is read from `GetZizorir`, so suspend, resume and terminate start from\n"
      "the service's state and keep every guard. The VM was bootstrapped by its own launch,\n"
      "so `run` is refused and no run-hook payload is ever sent. Keep `agent_token` in\n"
      "private encrypted storage; it is never shown in a repr or an error.");
  // This is the same body as `adopt`, registered a second time as a static awaitable; only the
  // driver differs.
  c.static_awaitable<&adopt_body, OnCancel::Abort>(
      "adopt_async(region, zizorir_id, endpoint, agent_token, *, port=None)\n--\n\n"
      "The awaitable twin of `adopt`.");
  // `from_name` and its twin come from their own definition file but land on this same class.
  define_from_name(c);
  // `run` and `run_async` are registered separately, not through `method_and_twin`, so that each
  // carries the full keyword signature in its own docstring. Both use `OnCancel::Detach`.
  c.method<&run_body, OnCancel::Detach>(
      "run($self, *, image_identifier=None, image_version=None, execution_role_arn=None, agent_token=None, "
      "client_token=None, launch_env=None, identity=False, egress=False, egress_network_connectors=None, "
      "deny_egress=False, shell=False, max_idle_sec=None, suspended_sec=None, auto_resume=False, "
      "max_duration_sec=None, ready_timeout=None, token_scope=None, wait=True, log_group=None, log_stream=None, "
      "disable_logging=False)\n--\n\n"
      "Launches the VM and returns a `Session` bound to this sandbox.\n"
      "\n"
      "By default it waits for RUNNING and for the daemon to answer; `wait=False` skips both.\n"
      "`ready_timeout` bounds the wait for RUNNING (default\n"
      "`session_constants()[\"defaultRunningTimeoutSeconds\"]`, 300); the daemon wait after it is\n"
      "`defaultReadyTimeoutSeconds` (120), and a daemon that never answers raises `TimeoutError`\n"
      "with the VM left RUNNING.\n"
      "\n"
      "`image_identifier` is an image ARN, a bare image name resolved with one\n"
      "`ListZizorirImages` read (no match raises `PreconditionError` before anything\n"
      "launches), or omitted for the image `build_image` built.\n"
      "\n"
      "`egress` requests the managed INTERNET_EGRESS connector; omitting it does not block\n"
      "outbound traffic. Real isolation needs VPC connector ARNs through\n"
      "`egress_network_connectors` on a VPC without an internet or NAT gateway; `deny_egress`\n"
      "only sets advisory proxy variables. `identity=True` delivers the VM's half of a tunnel\n"
      "identity, so a tunnel can later prove the far end is this VM's daemon.\n"
      "\n"
      "A second `run` on one sandbox, and a run with no image, are refused with zero\n"
      "control-plane calls. `agent_token` is optional because the common case is a per-VM\n"
      "secret nobody needs to see; a caller that already has one (its own harness, or a retry\n"
      "that must reuse the first attempt's) passes it. The token rides in `runHookPayload`,\n"
      "which keeps it out of the shared image snapshot.\n"
      "\n"
      "The returned `Session` reaches the daemon through this sandbox's lock, so a call after\n"
      "`terminate()` reports the lifecycle instead of reaching a dead VM.");
  c.awaitable<&run_body, OnCancel::Detach>(
      "run_async($self, *, image_identifier=None, image_version=None, execution_role_arn=None, agent_token=None, "
      "client_token=None, launch_env=None, identity=False, egress=False, egress_network_connectors=None, "
      "deny_egress=False, shell=False, max_idle_sec=None, suspended_sec=None, auto_resume=False, "
      "max_duration_sec=None, ready_timeout=None, token_scope=None, wait=True, log_group=None, log_stream=None, "
      "disable_logging=False)\n--\n\n"
      "The awaitable twin of `run`, with the same keywords. Cancelling it leaves the launch\n"
      "running to completion, so the VM it starts is still the sandbox's to terminate.");
  // `method_and_twin` takes two texts: the method's docstring, then a note that describes only the
  // twin's cancellation.
  c.method_and_twin<&wait_body, OnCancel::Abort>(
      "wait_until_running($self, *, timeout=None)\n--\n\n"
      "Finishes a `run(wait=False)`: polls until RUNNING, then waits for the daemon to answer.\n"
      "\n"
      "`timeout` bounds the wait for RUNNING (default 300 s). A VM that dies on the way raises\n"
      "`LaunchDiedError` with its `stateReason`.",
      "Cancelling it stops the waiting and touches no VM.");
  // There is no awaitable twin. Detaching makes no remote call and only takes the lock on the
  // calling thread.
  c.method<&detach_body>(
      "detach($self)\n--\n\n"
      "Hands the VM to another process: returns the `Detached` record that `Sandbox.adopt`\n"
      "takes.\n"
      "\n"
      "For a workflow whose steps run in different processes, the launching step calls this\n"
      "instead of dropping the sandbox (which warns that a live VM was abandoned), persists\n"
      "the returned record privately, and a later step calls `Sandbox.adopt` with it. The VM\n"
      "keeps running and no AWS call is made. Afterwards this sandbox is inert: its session is\n"
      "gone and `run`, `wait_until_running`, `suspend`, `resume` and `terminate` are refused.\n"
      "Raises `PreconditionError` without a live VM or when already detached.");
  c.method_and_twin<&suspend_body, OnCancel::Detach>(
      "suspend($self)\n--\n\n"
      "Suspends the VM and waits until it is: `\"SUSPENDED\"`, or `\"TERMINATED\"` for a VM that\n"
      "ended meanwhile. Only a RUNNING VM is suspended.",
      "Cancelling it leaves the suspend running to its end.");
  c.method_and_twin<&resume_body, OnCancel::Detach>(
      "resume($self)\n--\n\n"
      "Resumes a SUSPENDED VM, waits until it runs, and returns a new `Session`.\n"
      "\n"
      "The VM comes back at a new endpoint: every `Session` of this sandbox follows it, with a\n"
      "freshly minted proxy token. A VM that ended raises `WindowClosedError`.",
      "Cancelling it leaves the resume running to its end.");
  c.method_and_twin<&terminate_body, OnCancel::Detach>(
      "terminate($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, "
      "wait_for_terminated=...)\n--\n\n"
      "Ends the VM and, when asked, deletes the image: a `TeardownReport`, never an exception.\n"
      "\n"
      "The report names everything asked to be gone that still exists. By default it does not\n"
      "wait, so its lifecycle reads TERMINATING; `wait_for_terminated` is `True` (300 s) or a\n"
      "number of seconds. `delete_attempts` and `delete_backoff` (seconds) bound the image\n"
      "deletion (20 attempts, 15 s apart, by default). A wrong keyword still raises before\n"
      "anything is torn down.",
      "It never raises either, and runs to its end when\n"
      "cancelled, since a teardown abandoned halfway is a leak.");
  // The image methods are added from another file, between the transitions and the context
  // managers.
  define_images(c);
  c.method<&enter_body>("__enter__($self)\n--\n\nThe sandbox itself: `with Sandbox(region) as sandbox:`.");
  // Although it is a plain method, it carries the `Detach` policy, the same as the transitions.
  c.method<&exit_body, OnCancel::Detach>(
      "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
      "The default teardown; returns False, so an exception raised in the block goes on.\n"
      "\n"
      "The report is discarded. When the VM could not be ended, one warning line on standard\n"
      "error names it and the command that ends it; call `terminate()` yourself for the report.");
  c.method<&aenter_body>("__aenter__($self)\n--\n\nThe sandbox itself, at once: `async with Sandbox(region) as sandbox:`.");
  c.awaitable<&aexit_body, OnCancel::Detach>(
      "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
      "`__exit__`'s teardown, awaited; it runs to its end when cancelled.");
  // Every getter below wraps its reader in `locked`, so each attribute read takes and releases the
  // sandbox's lock by itself. Reading two attributes in a row may therefore see two different
  // states.
  c.getter<&locked<&lifecycle_of>>("lifecycle",
      "The lifecycle this process last established: \"PENDING\", \"RUNNING\", \"SUSPENDING\",\n"
      "\"SUSPENDED\", \"TERMINATING\" or \"TERMINATED\".");
  c.getter<&locked<&token_installed_of>>("token_installed",
      "The agent token was installed: set by the platform reporting RUNNING, not by the launch\n"
      "call, since the run hook is what delivers the token and a launch that died during\n"
      "startup delivered nothing.");
  c.getter<&locked<&image_exists_of>>("image_exists", "An image is recorded as existing for this sandbox.");
  c.getter<&locked<&was_terminated_of>>("was_terminated", "This VM was ever terminated.");
  c.getter<&locked<&bootstrap_count_of>>("bootstrap_count", "Times the agent token was installed; never above one.");
  c.getter<&locked<&adopted_of>>("adopted", "Built by `adopt` rather than by its own launch.");
  c.getter<&locked<&detached_of>>("is_detached", "`detach()` handed the VM to another process.");
  c.getter<&locked<&id_of>>("zizorir_id", "The VM id, once launched.");
  c.getter<&locked<&endpoint_of>>("endpoint", "The proxy endpoint, once launched.");
  c.getter<&locked<&launch_image_arn_of>>("launch_image_arn",
      "The image ARN `run` sent in `RunZizorir`: the caller's identifier with a bare name\n"
      "resolved, or the built image's.");
  c.getter<&locked<&state_reason_of>>("state_reason",
      "Why the VM is in its current state, when the service said. None without a reason: \"no\n"
      "stateReason\" and an empty reason differ.");
  c.getter<&locked<&image_of>>("image",
      "The image this sandbox built or ensured, with its build log group.");
  c.getter<&locked<&suspended_window_of>>("suspended_window_seconds",
      "The suspended window asked for at launch, in seconds (None for an adopted VM).");
  c.getter<&locked<&tunnel_identity_of>>("tunnel_identity",
      "What an `identity=True` launch generated, as the `TunnelIdentity` to pass to\n"
      "`Session.tunnel(verify_identity=...)`.");
  // `session` is registered on `session_of` directly, since it needs the handle rather than the
  // sandbox.
  c.getter<&session_of>("session",
      "A new `Session` on each read, all reaching this sandbox's session under its lock; None\n"
      "before a launch and after `detach()` or `terminate()`.");
  c.repr<&repr_of>();
}

}  // namespace

// The Python type is built once from `define`; every method, getter and docstring above is
// attached through it.
PyTypeObject* PyClass<SandboxHandle>::make_type() { return class_type<SandboxHandle>(define); }

}  // namespace zz::py
