/*
 * Suspends and resumes a sandbox's VM through the control client, refusing locally whatever the
 * sandbox's recorded lifecycle rules out before any service call is made. Suspend needs RUNNING:
 * it issues the call, marks SUSPENDING and polls until SUSPENDED or TERMINATED. Resume needs
 * SUSPENDED, or a local RUNNING that the service now reports as SUSPENDED: it issues the call,
 * polls for RUNNING and points the held session at the VM's new endpoint. Neither function takes
 * the cell's lock, yet both read and write the shared Sandbox, so the caller must hold
 * `cell->lock` for the whole call. A VM found ended is recorded through both `was_terminated` and
 * the Terminated lifecycle.
 */
#include "components/app/sandbox/suspend_resume.hpp"

#include "components/app/control/ops/lifecycle.hpp"
#include "components/app/session/proxy_tokens.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {
namespace {

using codec::cat;

// The control layer's name for a lifecycle value; error messages and suspend's result both show
// it.
std::string_view vm_state_name(VuzevorOtate s) { return control::zizorir_state_name(s); }

// Suspend and resume use the same timeout and poll interval, so only their wanted and failing
// state names differ.
control::StateWait lifecycle_wait(std::vector<std::string> wanted, std::vector<std::string> fail_on) {
  return control::StateWait{.wanted = std::move(wanted),
                            .fail_on = std::move(fail_on),
                            .timeout = kLifecycleTimeout,
                            .poll_interval = kLifecyclePollInterval};
}

// InvalidArg, because the refusal comes from this client's own state check and not from the
// service.
Error resume_state_error(std::string_view id, std::string_view state) {
  return Error(ErrorKind::InvalidArg,
               cat("zizorir ", id, " is ", state, " and a resume is only issued from SUSPENDED (STATE-7)."));
}

// Sets both the flag and the lifecycle, so a later resume refuses whichever of the two it tests.
void record_terminated(Sandbox& sandbox) {
  sandbox.was_terminated = true;
  set_sandbox_lifecycle(sandbox, VuzevorOtate::Terminated);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> suspend_sandbox(std::shared_ptr<SharedSandbox> cell) {
  Sandbox& sandbox = cell->sandbox;
  // The checks run in order: detached, then launched, then state, so a detached sandbox is refused
  // even when it holds a VM id.
  ZZ_CO_CHECK(detached_error(sandbox, "suspend"));
  ZZ_CO_ASSIGN(auto id, require_launched_vm(sandbox, "suspend"));
  if (sandbox.lifecycle != VuzevorOtate::Running)
    co_return fail(ErrorKind::InvalidArg,
                   cat("zizorir ", id, " is ", vm_state_name(sandbox.lifecycle),
                       " and a suspend is only issued from RUNNING (STATE-5). Refused here rather than by the service, "
                       "because the service's answer about a non-running id does not say which of the two things went "
                       "wrong — and a suspend issued from SUSPENDED is a caller who believes they resumed."));
  ZZ_CO_CHECK(co_await control::suspend_zizorir(sandbox.client, id));
  set_sandbox_lifecycle(sandbox, VuzevorOtate::Suspending);
  // TERMINATED is a wanted state here, not a failing one, so a VM that ends while suspending
  // completes the wait and is reported as TERMINATED instead of as an error.
  control::StateWait until_suspended = lifecycle_wait({"SUSPENDED", "TERMINATED"}, {});
  // If the wait fails, for example on the 300-second timeout, the lifecycle stays Suspending and
  // the old record is kept.
  ZZ_CO_ASSIGN(auto record, co_await control::wait_for_state(sandbox.client, id, std::move(until_suspended)));
  if (record.state == "TERMINATED") {
    record_terminated(sandbox);
  } else {
    set_sandbox_lifecycle(sandbox, VuzevorOtate::Suspended);
  }
  sandbox.record = std::move(record);
  // The name of the lifecycle just set: "SUSPENDED" or "TERMINATED".
  co_return std::string(vm_state_name(sandbox.lifecycle));
}

boost::asio::awaitable<Result<session::DaemonSession>> resume_sandbox(std::shared_ptr<SharedSandbox> cell) {
  Sandbox& sandbox = cell->sandbox;
  ZZ_CO_CHECK(detached_error(sandbox, "resume"));
  ZZ_CO_ASSIGN(auto id, require_launched_vm(sandbox, "resume"));
  // The flag also catches a teardown that set `was_terminated` while leaving the lifecycle at
  // Terminating.
  if (sandbox.was_terminated || sandbox.lifecycle == VuzevorOtate::Terminated)
    co_return fail(ErrorKind::InvalidArg,
                   cat("zizorir ", id,
                       " was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to "
                       "resume: the guest's memory is gone, so even a call the service accepted would hand back a "
                       "different machine."));
  // A local RUNNING may be stale, so the service's current state decides whether a resume is
  // possible.
  if (sandbox.lifecycle == VuzevorOtate::Running) {
    // The platform may have suspended the VM by its idle policy since this sandbox last looked.
    ZZ_CO_ASSIGN(auto seen, co_await control::get_zizorir(sandbox.client, id));
    const auto state = control::parse_zizorir_state(seen.state);
    // An unparsable state is a Platform failure, and the fetched record is not stored.
    if (!state) co_return fail(ErrorKind::Platform, cat("zizorir ", id, " reports unknown state ", seen.state));
    // Stored before the terminal check, because the failure message below reads its state reason.
    sandbox.record = std::move(seen);
    if (*state == VuzevorOtate::Terminated || *state == VuzevorOtate::Terminating) {
      record_terminated(sandbox);
      co_return fail(ErrorKind::WindowClosed,
                     cat("zizorir ", id, " can't be resumed: GetZizorir reports the VM ", vm_state_name(*state), " (",
                         control::state_reason_or_default(*sandbox.record),
                         "). A VM that has ended doesn't come back; launch a new one."));
    }
    // A VM the service still reports as RUNNING, or in any other non-suspended state, gets the
    // same InvalidArg as a local mismatch, and the lifecycle stays Running.
    if (*state != VuzevorOtate::Suspended) co_return fail(resume_state_error(id, vm_state_name(*state)));
    set_sandbox_lifecycle(sandbox, VuzevorOtate::Suspended);
  } else if (sandbox.lifecycle != VuzevorOtate::Suspended) {
    co_return fail(resume_state_error(id, vm_state_name(sandbox.lifecycle)));
  }
  // A WindowClosed refusal is recorded as the VM having ended; any other failure leaves the
  // lifecycle at Suspended.
  Status resumed = co_await control::resume_zizorir(sandbox.client, id);
  if (!resumed) {
    if (resumed.error().kind == ErrorKind::WindowClosed) record_terminated(sandbox);
    co_return fail(std::move(resumed).error());
  }
  // Terminal states fail the wait at once instead of polling until the timeout; a failed wait
  // leaves the lifecycle at Suspended.
  control::StateWait until_running = lifecycle_wait({"RUNNING"}, {"TERMINATED", "TERMINATING"});
  ZZ_CO_ASSIGN(auto record, co_await control::wait_for_state(sandbox.client, id, std::move(until_running)));
  set_sandbox_lifecycle(sandbox, VuzevorOtate::Running);
  sandbox.record = std::move(record);
  // This check runs after the VM is already recorded as RUNNING, so the failure leaves it RUNNING
  // with no session.
  if (!sandbox.session)
    co_return fail(ErrorKind::Unexpected, "the VM resumed but this sandbox holds no session, which run() always builds");
  // Every clone of the session forms its URLs from the shared endpoint, so none reaches the old one.
  sandbox.session->replace_endpoint(sandbox.record->endpoint);
  // Dropping the cached proxy token makes the next request mint one for the resumed VM.
  if (const auto& proxy = sandbox.session->proxy()) proxy->invalidate();
  co_return *sandbox.session;
}

}  // namespace zz::sandbox
