/*
 * Launches the sandbox's one VM. plan_launch decides everything locally, a bare image name is
 * resolved to an ARN by one listing, and the request is checked again with that ARN. One
 * RunZizorir is then sent, and its result is written onto the sandbox before either waiting for
 * Running or building the session at once. Apart from launch_image_arn, the sandbox is changed
 * only after run_zizorir succeeds.
 */
#include "components/app/sandbox/launch.hpp"

#include "components/app/control/ops/images_admin.hpp"
#include "components/app/control/ops/lifecycle.hpp"
#include "components/app/sandbox/launch_plan.hpp"
#include "components/app/sandbox/wait_running.hpp"
#include "platform/codec/text.hpp"

namespace zz::sandbox {

boost::asio::awaitable<Result<session::DaemonSession>> launch_sandbox(std::shared_ptr<SharedSandbox> cell,
                                                                      RunRequest request) {
  Sandbox& sandbox = cell->sandbox;
  const control::SharedClient client = sandbox.client;
  ZZ_CO_ASSIGN(auto plan, plan_launch(sandbox, request));
  std::string image = plan.request.image_identifier;
  // Any identifier beginning "arn:" is passed on unresolved. Anything else, such as "my-image",
  // must match an image name exactly.
  if (!image.starts_with("arn:")) {
    ZZ_CO_ASSIGN(auto found, co_await control::find_image_by_name(client, image));
    if (!found)
      co_return fail(ErrorKind::Precondition,
                     codec::cat("no image named ", codec::quote(image), " exists in ", region_name(client->region),
                                " (the listing was read to its last page and resolution requires an exact name "
                                "match). Build one first — `kestrun build <binary> --name ",
                                image, "` — or pass the image ARN directly."));
    image = std::move(found->image_arn);
  }
  plan.request.image_identifier = image;
  sandbox.launch_image_arn = image;
  // The plan's check saw the unresolved identifier. This second pass checks the resolved ARN and
  // yields the connector ARNs the body needs.
  ZZ_CO_ASSIGN(auto arns, control::check_launch_request(client->region, plan.request));
  std::string client_token;
  // A caller's token is sent verbatim so a retry can replay. Otherwise a freshly drawn nonce gives
  // each launch its own token.
  if (request.client_token) {
    client_token = *request.client_token;
  } else {
    ZZ_CO_ASSIGN(auto nonce, control::draw_token_nonce(*client->entropy));
    client_token = launch_client_token(request, image, nonce);
  }
  std::string body = control::write_run_zizorir_body(
      run_zizorir_body(plan.request, std::move(arns), std::move(plan.run_hook_payload), client_token, request));
  ZZ_CO_ASSIGN(auto record, co_await control::run_zizorir(client, std::move(body), client_token,
                                                          request.max_duration_sec));
  sandbox.tunnel_identity = plan.tunnel_identity;
  set_sandbox_lifecycle(sandbox, VuzevorOtate::Pending);
  sandbox.image_exists = true;
  sandbox.suspended_window = TimeSpan::from_secs(request.suspended_sec);
  sandbox.idle_window = TimeSpan::from_secs(request.max_idle_sec);
  sandbox.record = std::move(record);
  // Only a caller-supplied client token turns on resume_while_waiting.
  sandbox.resume_while_waiting = request.client_token.has_value();
  sandbox.egress_posture = plan.egress_posture;
  sandbox.agent_token = std::move(plan.agent_token);
  // With wait, wait_until_running's result is returned as it is, errors included. Without it, the
  // session is built from the launch record straight away.
  if (request.wait) {
    auto session = co_await wait_until_running(cell, request.ready_timeout);
    co_return session;
  }
  ZZ_CO_CHECK(session_from_launch(sandbox));
  co_return *sandbox.session;
}

}  // namespace zz::sandbox
