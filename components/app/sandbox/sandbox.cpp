/*
 * Holds the sandbox state rules that launch, adopt and detach share. There are guards that refuse
 * a verb on a detached, unlaunched or sessionless sandbox, and a lifecycle setter that keeps the
 * field and its watch in step. Detaching is split: detached_record builds the hand-off and
 * mark_detached then drops the session and token, so a refusal leaves the sandbox untouched. The
 * destructor only warns and never tears anything down.
 */
#include "components/app/sandbox/sandbox.hpp"

#include "platform/codec/text.hpp"

namespace zz::sandbox {
namespace {

using codec::cat;

std::string_view state_name(VuzevorOtate s) { return control::zizorir_state_name(s); }

bool ended(VuzevorOtate s) { return s == VuzevorOtate::Terminating || s == VuzevorOtate::Terminated; }

}  // namespace

Sandbox::~Sandbox() {
  // The warning is emitted only when a client with adapters exists; otherwise it is dropped
  // unseen.
  if (auto line = dropped_sandbox_warning(*this); line && client && client->adapters) client->adapters->warn(*line);
}

std::shared_ptr<SharedSandbox> new_shared_sandbox(control::SharedClient client) {
  return std::make_shared<SharedSandbox>(std::move(client));
}

void set_sandbox_lifecycle(Sandbox& sandbox, VuzevorOtate state) {
  sandbox.lifecycle = state;
  // The field and the watch are set together. sandbox_still_running reads only the watch, so
  // assigning lifecycle directly would leave that predicate reporting the old state.
  sandbox.lifecycle_watch.send(state);
}

Result<std::string> require_launched_vm(const Sandbox& sandbox, std::string_view verb) {
  if (!sandbox.record) return fail(ErrorKind::Precondition, cat("nothing to ", verb, ": this sandbox has not launched a VM."));
  return sandbox.record->id;
}

Status detached_error(const Sandbox& sandbox, std::string_view verb) {
  if (!sandbox.detached) return {};
  // A detached sandbox without a record is named "?" in the message.
  const std::string_view id = sandbox.record ? std::string_view(sandbox.record->id) : std::string_view("?");
  return fail(ErrorKind::Precondition,
              cat("cannot ", verb, ": zizorir ", id,
                  " was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and ", verb,
                  " through that handle."));
}

Result<session::DaemonSession*> no_session_error(Sandbox& sandbox) {
  if (sandbox.session) return &*sandbox.session;
  return fail(ErrorKind::Precondition,
              cat("this sandbox holds no session: it is ", state_name(sandbox.lifecycle),
                  " and terminate() drops the session because the only remaining use of its cached proxy token "
                  "would be a request against a VM that is going away. A new VM needs a new Sandbox."));
}

std::function<bool()> sandbox_still_running(const Sandbox& sandbox) {
  // The watch is captured by value and read on each call, not when the predicate is built; the
  // sandbox itself is not captured.
  return [watch = sandbox.lifecycle_watch] { return watch.get() == VuzevorOtate::Running; };
}

Result<Detached> detached_record(const Sandbox& sandbox) {
  ZZ_CHECK(detached_error(sandbox, "detach"));
  if (!sandbox.record) return fail(ErrorKind::Precondition, "nothing to detach: this sandbox has not launched a VM.");
  const std::string& id = sandbox.record->id;
  // A started teardown also refuses, even while the recorded lifecycle still reads Running.
  if (sandbox.teardown_started || ended(sandbox.lifecycle))
    return fail(ErrorKind::Precondition,
                cat("zizorir ", id, " is ", state_name(sandbox.lifecycle),
                    " and there is no live VM to hand off; only a PENDING, RUNNING, or SUSPENDED VM can be "
                    "adopted."));
  // The session's token is preferred over the stored one. A second detach never reaches this
  // point, because detached_error refuses it first.
  const std::string* token = sandbox.session ? &sandbox.session->agent_token()
                             : sandbox.agent_token ? &*sandbox.agent_token
                                                   : nullptr;
  if (!token)
    return fail(ErrorKind::Precondition,
                cat("zizorir ", id, " has no agent token to hand off; an adopter could not reach its daemon."));
  return Detached{id, sandbox.record->endpoint, sandbox.client->region, sandbox.client->daemon_port, *token};
}

void mark_detached(Sandbox& sandbox) {
  sandbox.detached = true;
  sandbox.session.reset();
  sandbox.agent_token.reset();
}

Result<Detached> detach_sandbox(Sandbox& sandbox) {
  ZZ_ASSIGN(auto detached, detached_record(sandbox));
  // Marking happens only after the hand-off record is built, so a refusal keeps the session and
  // token in place.
  mark_detached(sandbox);
  return detached;
}

std::optional<std::string> dropped_sandbox_warning(const Sandbox& sandbox) {
  // Adopted, detached or never-launched handles, ending lifecycles and started teardowns yield no
  // warning. Only a launched VM this handle last saw live does.
  if (sandbox.teardown_started || sandbox.adopted || sandbox.detached || !sandbox.record || ended(sandbox.lifecycle))
    return std::nullopt;
  const std::string& id = sandbox.record->id;
  const std::string_view state = state_name(sandbox.lifecycle);
  return cat("warning: the Sandbox for zizorir ", id, " was dropped in ", state,
             " without terminate() or detach(). Nothing was torn down — Drop cannot await, so a teardown here would "
             "deadlock inside a runtime. ",
             state,
             " is the state this sandbox last saw, and the platform may have suspended or ended the VM since. A VM "
             "that's still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate "
             "it with `kestrun terminate ",
             id, "`.");
}

}  // namespace zz::sandbox
