/*
 * Builds a sandbox handle around a VM that another process launched, and looks up VMs registered
 * by name. adopt_with_client reads the VM's record with one control-plane call and reconciles its
 * endpoint with the one handed over. It then maps the reported state onto the sandbox's lifecycle
 * and bootstrap flags, and only for a live VM builds the session. find_named_vm reads one
 * name-store entry and checks its region without any network call.
 */
#include "components/app/sandbox/adopt.hpp"

#include "components/app/control/ops/lifecycle.hpp"
#include "components/app/sandbox/wait_running.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {

using codec::cat;

boost::asio::awaitable<Result<std::shared_ptr<SharedSandbox>>> adopt_with_client(std::string zizorir_id,
                                                                                 std::string endpoint,
                                                                                 std::string agent_token,
                                                                                 control::SharedClient client) {
  // The token check runs before the control-plane read, so a missing token costs no request.
  if (agent_token.empty())
    co_return fail(ErrorKind::InvalidArg,
                   "adopt needs the agent token the VM was launched with: its daemon accepts only that bearer, and "
                   "adopting without it would build a handle every exec refuses.");
  ZZ_CO_ASSIGN(auto record, co_await control::get_zizorir(client, zizorir_id));
  // An empty record endpoint is filled from the caller's. An empty caller endpoint is accepted as
  // is. Only two non-empty endpoints that differ are refused.
  if (record.endpoint.empty()) {
    record.endpoint = endpoint;
  } else if (!endpoint.empty() && endpoint != record.endpoint) {
    co_return fail(ErrorKind::InvalidArg,
                   cat("zizorir ", zizorir_id, " reports endpoint ", record.endpoint, ", not ", endpoint,
                       ": the id and endpoint came from different records, and a session built from them would "
                       "address one VM while its lifecycle calls reached another."));
  }
  const auto state = control::parse_zizorir_state(record.state);
  if (!state)
    co_return fail(ErrorKind::Platform, cat("zizorir ", zizorir_id, " reports state ", record.state,
                                            ", which this client does not know; refusing to guess which lifecycle "
                                            "guards apply."));
  auto cell = new_shared_sandbox(std::move(client));
  Sandbox& sandbox = cell->sandbox;
  sandbox.adopted = true;  // first: a half-built sandbox dropped below never warns
  set_sandbox_lifecycle(sandbox, *state);
  if (record.idle_policy) sandbox.idle_window = TimeSpan::from_secs(record.idle_policy->max_idle_duration_seconds);
  sandbox.image_exists = true;
  sandbox.resume_while_waiting = true;
  sandbox.agent_token = std::move(agent_token);
  // Terminating or Terminated counts one bootstrap, marks the sandbox terminated and skips the
  // session. Pending leaves bootstrap_count at zero and token_installed unset. Any other known
  // state counts one bootstrap with the token installed.
  const bool ended = *state == VuzevorOtate::Terminating || *state == VuzevorOtate::Terminated;
  if (ended) {
    sandbox.bootstrap_count = 1;
    sandbox.was_terminated = true;
  } else if (*state != VuzevorOtate::Pending) {
    sandbox.token_installed = true;
    sandbox.bootstrap_count = 1;
  }
  sandbox.record = std::move(record);
  // This runs only after every field above, the record included, has been set on the sandbox.
  if (!ended) ZZ_CO_CHECK(session_from_launch(sandbox));
  co_return cell;
}

Result<NamedVm> find_named_vm(NameStore& store, std::string_view name, const Region& region) {
  ZZ_ASSIGN(auto found, store.read(name));
  if (!found)
    return fail(ErrorKind::Precondition, cat("no VM is named ", codec::quote(name), " in ", store.directory(),
                                             "; register one first, or adopt by id"));
  // Regions are compared as text: the stored region must equal region_name of the requested region
  // exactly, or the lookup fails before any connection is made.
  if (region_name(region) != found->region)
    return fail(ErrorKind::InvalidArg,
                cat(codec::quote(name), " was registered in ", found->region, ", not ", region_name(region)));
  // A listed name comes back as its listed region, any other text as an unlisted one.
  Region registered = unlisted_region(found->region);
  return NamedVm{std::move(*found), std::move(registered)};
}

}  // namespace zz::sandbox
