// The records of the daemon's health answer and process listing. Each holds a plain copy of the
// answer; list and nested getters build new objects on every read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/repr.hpp"
#include "bindings/py/session/session.hpp"

namespace zz::py {
namespace {

using session::HandlerOutcome;
using session::Health;
using session::HookObservation;
using session::IdentityStep;
using session::ProcGroup;

// Takes int64_t so the int32 exit code and signal and the uint32 pgid all widen into it without
// loss, letting one formatter serve every integer passed to repr_optional here.
std::string health_show_int(std::int64_t v) { return codec::cat(v); }
// Gives repr_text a plain callable shape for repr_optional, so optional strings such as the error
// fields print quoted and absent ones print as None.
std::string show_text(const std::string& s) { return repr_text(s); }

// ---- Health ----

std::string_view h_version(const Health& h) { return h.version; }
bool h_bootstrapped(const Health& h) { return h.bootstrapped; }
// Each of the three disk getters tests h.disk on its own read, so all three are None together when
// the answer carried no disk block, and each reads one field of that same block otherwise; an
// absent block is never turned into zero.
std::optional<std::uint64_t> h_available(const Health& h) {
  return h.disk ? std::optional<std::uint64_t>(h.disk->available_bytes) : std::nullopt;
}
std::optional<std::uint64_t> h_reserve(const Health& h) {
  return h.disk ? std::optional<std::uint64_t>(h.disk->reserve_bytes) : std::nullopt;
}
std::optional<bool> h_pressure(const Health& h) {
  return h.disk ? std::optional<bool>(h.disk->under_pressure) : std::nullopt;
}
// identity_degraded and identity_repaired are read independently and never combined here, so
// Python sees both flags exactly as the answer carries them.
bool h_degraded(const Health& h) { return h.identity_degraded; }
bool h_repaired(const Health& h) { return h.identity_repaired; }
bool h_busy(const Health& h) { return h.busy; }
std::uint64_t h_execs(const Health& h) { return h.execs; }
// Returns the vector by value, so every read of `hooks` copies the whole log into a fresh list of
// new HookObservation objects; changing one leaves the Health untouched, and reading it inside a
// loop copies the log each time.
std::vector<HookObservation> h_hooks(const Health& h) { return h.hooks; }
std::uint64_t h_hooks_dropped(const Health& h) { return h.hooks_dropped; }
// Copied per read like `hooks`; an empty vector reaches Python as an empty list, not None.
std::vector<IdentityStep> h_steps(const Health& h) { return h.identity_steps; }
// The optional passes through unchanged, so Python gets None exactly when the answer's
// image_env_keys is empty, and zero only when the daemon sent zero.
std::optional<std::uint64_t> h_env_keys(const Health& h) { return h.image_env_keys; }
// Shows version, bootstrapped, identity_degraded, busy and execs only; disk figures, hooks and
// identity steps stay behind their getters, so the repr stays short however long the hook log
// grows.
std::string h_repr(const Health& h) {
  return codec::cat("Health(version=", repr_text(h.version), ", bootstrapped=", repr_bool_lower(h.bootstrapped),
                    ", identity_degraded=", repr_bool_lower(h.identity_degraded), ", busy=", repr_bool_lower(h.busy),
                    ", execs=", h.execs, ")");
}

// The only place each accessor is paired with its Python attribute name: the template argument
// binds the C++ function, the string names it, so h_available is read as `available_bytes` and
// h_degraded as `identity_degraded`.
ZZ_DEFINITION void define_health(ClassDef<Health>& c) {
  c.doc("The daemon's liveness answer. `bootstrapped` is the useful field.");
  c.getter<&h_version>("version", "The daemon's own version, distinct from the protocol version.");
  c.getter<&h_bootstrapped>("bootstrapped", "Whether the run hook has landed and the control API is open.");
  c.getter<&h_available>("available_bytes",
      "Bytes available to an unprivileged writer, or `None` when free space could not be\n"
      "measured.\n"
      "\n"
      "`None` is deliberately distinct from zero: unmeasurable is not full, and a monitor\n"
      "that conflated them would page on a missing `statvfs`.");
  c.getter<&h_reserve>("reserve_bytes", "Bytes that must stay free before a write is refused. Zero means the guard is off.");
  c.getter<&h_pressure>("under_pressure",
      "Whether a write would be refused right now. Precomputed by the daemon so every\n"
      "consumer applies the same comparison the write path does.");
  c.getter<&h_degraded>("identity_degraded",
      "Whether any startup identity repair step failed \xe2\x80\x94 a duplicate machine-id or\n"
      "boot_id still in place from the shared image.");
  c.getter<&h_repaired>("identity_repaired",
      "False when identity repair was switched off by config. Separate from `degraded` so\n"
      "a monitor can tell \"opted out\" from \"nothing to do\".");
  c.getter<&h_busy>("busy",
      "Whether any exec is still running.\n"
      "\n"
      "For an orchestrator *outside* the VM deciding whether to keep it alive. The\n"
      "platform measures idleness by inbound traffic through the endpoint proxy, which\n"
      "terminates outside the guest, so an in-guest keepalive cannot reset the idle\n"
      "timer \xe2\x80\x94 polling this from outside is both the traffic and the decision. An exec\n"
      "that exited and is awaiting an ack is not busy.");
  c.getter<&h_execs>("execs",
      "How many execs are registered, in any phase. `busy` false with a non-zero count\n"
      "is a VM holding unacked output somebody still has to collect.");
  c.getter<&h_hooks>("hooks",
      "Every lifecycle-hook invocation the daemon observed, oldest first, each with its\n"
      "workload handler's outcome when the image carries one.\n"
      "\n"
      "The hook routes are reachable over loopback from inside the guest, so a workload\n"
      "can add entries; the earliest are the platform's.");
  c.getter<&h_hooks_dropped>("hooks_dropped", "How many hook invocations the daemon's log cap dropped.");
  c.getter<&h_steps>("identity_steps",
      "Each identity-repair step and its outcome. Empty until the run hook repairs this\n"
      "VM's identity.");
  c.getter<&h_env_keys>("image_env_keys",
      "How many variables the daemon's image-environment snapshot holds, or `None` when it\n"
      "holds none. `None` is also what a daemon built before `inherit_image_env` reports,\n"
      "and such a daemon ignores that flag; the values are never reported.");
  c.repr<&h_repr>();
}

// ---- HandlerOutcome ----

std::optional<std::int32_t> o_exit(const HandlerOutcome& o) { return o.exit_code; }
// An empty optional reaches Python as None; a set signal and a set exit code are not checked
// against each other here.
std::optional<std::int32_t> o_signal(const HandlerOutcome& o) { return o.signal; }
bool o_timed_out(const HandlerOutcome& o) { return o.timed_out; }
std::uint64_t o_duration(const HandlerOutcome& o) { return o.duration_ms; }
std::optional<std::string> o_error(const HandlerOutcome& o) { return o.error; }
// Delegates to HandlerOutcome::succeeded() instead of recomputing from exit_code and timed_out, so
// the Python property follows the same rule the session layer applies.
bool o_succeeded(const HandlerOutcome& o) { return o.succeeded(); }
// exit_code and signal print bare through health_show_int, error prints quoted through show_text,
// and each absent value prints as None; a handler that exited 0 with no signal shows `exit_code=0,
// signal=None`.
std::string outcome_repr(const HandlerOutcome& o) {
  return codec::cat("HandlerOutcome(exit_code=", repr_optional(o.exit_code, health_show_int),
                    ", signal=", repr_optional(o.signal, health_show_int), ", timed_out=", repr_bool_lower(o.timed_out),
                    ", duration_ms=", o.duration_ms, ", error=", repr_optional(o.error, show_text), ")");
}

ZZ_DEFINITION void define_outcome(ClassDef<HandlerOutcome>& c) {
  c.doc("What a workload's hook handler did. Its output is in the daemon's log, not here.");
  c.getter<&o_exit>("exit_code", "The exit code, or `None` when the handler was killed or never started.");
  c.getter<&o_signal>("signal", "The signal that ended it, if one did.");
  c.getter<&o_timed_out>("timed_out", "Whether the daemon killed it at its time budget.");
  c.getter<&o_duration>("duration_ms", "Milliseconds from spawn to exit or kill.");
  c.getter<&o_error>("error", "Why it could not run at all, such as `not executable`.");
  c.getter<&o_succeeded>("succeeded", "Whether it ran and exited 0 within its budget.");
  c.repr<&outcome_repr>();
}

// ---- HookObservation ----

std::string_view k_hook(const HookObservation& k) { return k.hook; }
std::uint64_t k_fired(const HookObservation& k) { return k.fired_at; }
// Copies the optional outcome on each read, so every access to `handler` yields a new
// HandlerOutcome object, or None when the observation carries none.
std::optional<HandlerOutcome> k_handler(const HookObservation& k) { return k.handler; }
// Reuses outcome_repr for a present handler, so the nested outcome appears inline in full; an
// absent one is written as the literal None to match repr_optional's output elsewhere.
std::string k_repr(const HookObservation& k) {
  return codec::cat("HookObservation(hook=", repr_text(k.hook), ", fired_at=", k.fired_at,
                    ", handler=", k.handler ? outcome_repr(*k.handler) : std::string("None"), ")");
}

ZZ_DEFINITION void define_observation(ClassDef<HookObservation>& c) {
  c.doc("One lifecycle-hook invocation, as the daemon observed it.");
  c.getter<&k_hook>("hook", "`ready`, `validate`, `run`, `suspend`, `resume`, or `terminate`.");
  c.getter<&k_fired>("fired_at", "Seconds since the epoch on the daemon's clock when the hook arrived.");
  c.getter<&k_handler>("handler",
      "The workload handler's outcome, or `None` when the image has no handler for\n"
      "this hook.");
  c.repr<&k_repr>();
}

// ---- IdentityStep ----

std::string_view s_name(const IdentityStep& s) { return s.name; }
// outcome is plain text rather than an enum, so any value the daemon sends passes through
// unchanged.
std::string_view s_outcome(const IdentityStep& s) { return s.outcome; }
std::optional<std::string> s_error(const IdentityStep& s) { return s.error; }
// name and outcome are always present and quoted; only error can print as None.
std::string identity_step_repr(const IdentityStep& s) {
  return codec::cat("IdentityStep(name=", repr_text(s.name), ", outcome=", repr_text(s.outcome),
                    ", error=", repr_optional(s.error, show_text), ")");
}

ZZ_DEFINITION void define_step(ClassDef<IdentityStep>& c) {
  c.doc("One identity-repair step.");
  c.getter<&s_name>("name", "`machine-id`, `hostname`, `boot-id`, `random-seed`, or `cached-credential`.");
  c.getter<&s_outcome>("outcome", "`repaired`, `not_applicable`, or `failed`.");
  c.getter<&s_error>("error", "The OS error for a failed step.");
  c.repr<&identity_step_repr>();
}

// ---- ProcGroup ----

std::string_view p_exec_id(const ProcGroup& p) { return p.exec_id; }
// An empty optional reaches Python as None, the case the docstring pairs with an empty `pids`.
std::optional<std::uint32_t> p_pgid(const ProcGroup& p) { return p.pgid; }
std::uint64_t p_started(const ProcGroup& p) { return p.started_at; }
bool p_exited(const ProcGroup& p) { return p.child_exited; }
bool p_reap(const ProcGroup& p) { return p.reap; }
// Copied per read, so each access builds a new list of ints.
std::vector<std::uint32_t> p_pids(const ProcGroup& p) { return p.pids; }
// Builds the pid list by hand because repr_optional and repr_text format single values; the first
// element gets no separator, so pids {12, 40} give "[12, 40]" and an empty vector gives "[]".
std::string p_repr(const ProcGroup& p) {
  std::string pids = "[";
  for (std::size_t i = 0; i < p.pids.size(); ++i) pids += codec::cat(i == 0 ? "" : ", ", p.pids[i]);
  pids += "]";
  return codec::cat("ProcGroup(exec_id=", repr_text(p.exec_id), ", pgid=", repr_optional(p.pgid, health_show_int),
                    ", child_exited=", repr_bool_lower(p.child_exited), ", reap=", repr_bool_lower(p.reap),
                    ", pids=", pids, ")");
}

ZZ_DEFINITION void define_proc_group(ClassDef<ProcGroup>& c) {
  c.doc("One exec's process group, as `GET /v1/procs` reports it.\n"
        "\n"
        "`child_exited` beside a non-empty `pids` is the shape worth reading: a command that\n"
        "finished while something it backgrounded did not, which `Health.busy` cannot show.\n"
        "The `exec_id` beside it is what `Session.kill` takes.");
  c.getter<&p_exec_id>("exec_id", "The exec this group belongs to \xe2\x80\x94 what `Session.kill` takes.");
  c.getter<&p_pgid>("pgid",
      "The process group id captured at spawn, or `None` when the child was reaped before\n"
      "it could be read (then `pids` is empty: there is no group to scan for).");
  c.getter<&p_started>("started_at", "Seconds since the epoch on the daemon's clock when the child was spawned.");
  // child_exited is read as stored; whether the exec was acked does not change it here.
  c.getter<&p_exited>("child_exited", "Whether the exec's own child has exited. An acked exec still reads `True`.");
  c.getter<&p_reap>("reap", "Whether the exec was started with `reap_group_on_exit`.");
  c.getter<&p_pids>("pids",
      "Live pids whose process group is `pgid`, read from `/proc` inside the guest.\n"
      "Zombies are not listed. Empty once the group is gone.");
  c.repr<&p_repr>();
}

}  // namespace

// Each specialization hands its definer to class_type, which builds the Python type object; these
// five lines are the only route by which the definers above run.
PyTypeObject* PyClass<Health>::make_type() { return class_type<Health>(define_health); }
PyTypeObject* PyClass<HandlerOutcome>::make_type() { return class_type<HandlerOutcome>(define_outcome); }
PyTypeObject* PyClass<HookObservation>::make_type() { return class_type<HookObservation>(define_observation); }
PyTypeObject* PyClass<IdentityStep>::make_type() { return class_type<IdentityStep>(define_step); }
PyTypeObject* PyClass<ProcGroup>::make_type() { return class_type<ProcGroup>(define_proc_group); }

}  // namespace zz::py
