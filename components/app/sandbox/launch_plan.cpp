/*
 * Turns a sandbox and a RunRequest into a LaunchPlan; the sandbox is taken const, so nothing on it
 * changes. The steps run in order: the detach and single-launch guards, egress resolution, the
 * image choice, the client-token rule, the agent token, and optional identity seeds. Then the
 * payload is serialized under its size ceiling and the request is checked locally. The first
 * failure returns. Only the entropy port is drawn from on the way.
 */
#include "components/app/sandbox/launch_plan.hpp"

#include "components/app/sandbox/run_hook_payload.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {
namespace {

using codec::cat;

// A seed from the client's entropy, checked as every stored seed is.
Result<IdentityKey> draw_seed(Entropy& entropy) {
  // A failing entropy draw propagates as it is; a seed the validator rejects becomes Unexpected.
  ZZ_ASSIGN(auto bytes, entropy.seed());
  auto seed = identity_seed_from_bytes(bytes);
  if (!seed) return fail(ErrorKind::Unexpected, cat("an identity seed: ", identity_seed_error_text(seed.error())));
  return *seed;
}

}  // namespace

Result<LaunchPlan> plan_launch(const Sandbox& sandbox, const RunRequest& request) {
  ZZ_CHECK(detached_error(sandbox, "run"));
  // Either a nonzero bootstrap count or a stored record refuses. An adopted sandbox always has a
  // record, so it can never launch.
  if (sandbox.bootstrap_count != 0 || sandbox.record)
    return fail(ErrorKind::InvalidArg,
                cat("this sandbox has already launched a VM (", std::to_string(sandbox.bootstrap_count),
                    " bootstrap(s), lifecycle ", control::zizorir_state_name(sandbox.lifecycle),
                    "), and the agent token is installed at most once per VM lifetime (STATE-3). A second VM needs a "
                    "second Sandbox — reusing this one would either re-deliver a run-hook payload to a daemon whose "
                    "one-shot bootstrap refuses it, or silently address two guests through one handle."));
  const control::ControlPlaneClient& client = *sandbox.client;
  ZZ_ASSIGN(auto posture, control::resolve_egress(request.egress, request.egress_network_connectors,
                                                  request.deny_egress, client.region));
  std::string image;
  // Precedence runs from the request's identifier to the sandbox's built image ARN. With neither,
  // the launch fails as a Precondition.
  if (request.image_identifier) {
    image = *request.image_identifier;
  } else if (sandbox.image) {
    image = sandbox.image->arn;
  } else {
    return fail(ErrorKind::Precondition, "no image to launch: pass RunRequest::with_image or call build_image first.");
  }
  ZZ_CHECK(check_client_token_rule(request));
  std::string agent_token;
  if (request.agent_token) {
    agent_token = *request.agent_token;
  } else {
    ZZ_ASSIGN(agent_token, generate_agent_token(*client.entropy));
  }
  RunHookPayload payload{agent_token, launch_env_of(request), std::nullopt, std::nullopt};
  std::optional<TunnelIdentity> identity;
  // Two separate seeds are drawn. The VM's seed travels in the payload with the host's public key,
  // while the plan keeps the host seed and the VM's public key. Each side thus ends with its own
  // private half and the other's public key.
  if (request.identity) {
    ZZ_ASSIGN(auto vm_seed, draw_seed(*client.entropy));
    ZZ_ASSIGN(auto host_seed, draw_seed(*client.entropy));
    payload.identity_seed = base64_encode_32(vm_seed);
    payload.identity_host_public_key = base64_encode_32(public_key_of_seed(host_seed));
    identity = TunnelIdentity{host_seed, public_key_of_seed(vm_seed)};
  }
  // Serialization fails over the payload ceiling, so an oversized launch env stops the launch
  // here, before any request is sent.
  ZZ_ASSIGN(auto text, write_run_hook_payload(payload));
  // The identifier here may still be a bare name; launch_sandbox resolves it and checks again.
  auto checked = launch_check_request(request, std::move(image));
  ZZ_CHECK(control::check_launch_request(client.region, checked));
  return LaunchPlan{posture, std::move(agent_token), identity, std::move(text), std::move(checked)};
}

}  // namespace zz::sandbox
