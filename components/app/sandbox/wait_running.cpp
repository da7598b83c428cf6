/*
 * Finishes a launch that is still PENDING. After the local guards it polls the service until
 * RUNNING, using failing states chosen by resume_while_waiting. It then records the VM as running,
 * builds a session when none is held, and waits up to kBootstrapWait (120 s) for the daemon to
 * report itself bootstrapped. The caller holds the cell's lock throughout.
 */
#include "components/app/sandbox/wait_running.hpp"

#include "components/app/control/ops/backend.hpp"
#include "components/app/session/health.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {

Result<std::string> check_wait_until_running(const Sandbox& sandbox) {
  ZZ_CHECK(detached_error(sandbox, "wait until running"));
  ZZ_ASSIGN(auto id, require_launched_vm(sandbox, "wait_until_running"));
  // Only PENDING is accepted; a RUNNING or SUSPENDED sandbox gets InvalidArg naming its state.
  if (sandbox.lifecycle != VuzevorOtate::Pending)
    return fail(ErrorKind::InvalidArg, codec::cat("zizorir ", id, " is ", control::zizorir_state_name(sandbox.lifecycle),
                                                  "; wait_until_running finishes a launch that is still PENDING"));
  return id;
}

// With resume_while_waiting false, fail_on holds four names; with it true only the two terminal
// ones remain and resume_suspended_once is set.
control::StateWait running_wait(bool resume_while_waiting, TimeSpan timeout) {
  std::vector<std::string> fail_on = {"TERMINATED", "TERMINATING"};
  if (!resume_while_waiting) {
    fail_on.push_back("SUSPENDED");
    fail_on.push_back("SUSPENDING");
  }
  return control::StateWait{.wanted = {"RUNNING"},
                            .fail_on = std::move(fail_on),
                            .timeout = timeout,
                            .poll_interval = kRunningPollInterval,
                            .fast_sleeps = 3,
                            .fast_interval = TimeSpan::from_secs(1),
                            .resume_suspended_once = resume_while_waiting};
}

Status session_from_launch(Sandbox& sandbox) {
  // Needs both a record and an agent token; the Precondition leaves any held session untouched.
  if (!sandbox.record || !sandbox.agent_token)
    return fail(ErrorKind::Precondition, "no launch to build a session for");
  session::SessionBuilder builder(sandbox.record->endpoint, *sandbox.agent_token);
  builder.with_backend(std::make_shared<control::ControlPlaneBackend>(sandbox.record->id, sandbox.client));
  builder.port = sandbox.client->daemon_port;
  // Both enums list the postures in the same order; an adopted VM may have recorded none.
  builder.egress_posture = static_cast<session::EgressPosture>(
      sandbox.egress_posture.value_or(control::EgressPosture::Unsealed));
  builder.with_clock(sandbox.client->clock);
  builder.transport = sandbox.daemon_transport;
  // The sandbox's session is replaced only after the build succeeds.
  ZZ_ASSIGN(auto built, builder.build(*sandbox.client->adapters));
  sandbox.session = std::move(built);
  return {};
}

boost::asio::awaitable<Result<session::DaemonSession>> wait_until_running(std::shared_ptr<SharedSandbox> cell,
                                                                          TimeSpan timeout) {
  Sandbox& sandbox = cell->sandbox;
  ZZ_CO_ASSIGN(auto id, check_wait_until_running(sandbox));
  auto running = co_await control::wait_for_state(sandbox.client, id, running_wait(sandbox.resume_while_waiting, timeout));
  if (!running) co_return fail(std::move(running).error());
  // The state, the token flag and bootstrap_count are set before the session build and the health
  // wait, so a failure in either still leaves RUNNING recorded.
  set_sandbox_lifecycle(sandbox, VuzevorOtate::Running);
  sandbox.token_installed = true;
  sandbox.bootstrap_count += 1;
  sandbox.record = std::move(*running);
  // A session already held is kept as it is, not rebuilt.
  if (!sandbox.session) ZZ_CO_CHECK(session_from_launch(sandbox));
  session::DaemonSession session = *sandbox.session;
  // A health failure returns an error, though the sandbox still records RUNNING and keeps its
  // session.
  auto health = co_await session::wait_until_bootstrapped(session, kBootstrapWait);
  if (!health) co_return fail(std::move(health).error());
  co_return session;
}

}  // namespace zz::sandbox
