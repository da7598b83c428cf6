/*
 * Sends CreateZizorirImage for a validated build request. After validation, an optional log stream
 * gets a random hex suffix, and the body is filled from the request and the client (a
 * region-derived base image ARN, the daemon port and the hook timeouts). A client token is minted
 * from the token scope or name plus a fresh nonce. The reply's identifiers are returned with the
 * logging and size this call sent.
 */
#include "components/app/images/ops/create_image.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/request_bodies.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "components/app/control/model/token.hpp"
#include "components/app/images/validate_request.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {
namespace {

// The run timeout covers the run, resume, suspend and terminate hooks, and the build timeout
// covers ready and validate. Every hook is enabled.
control::ImageHooks hooks_of(std::uint16_t port, const ImageBuildRequest& r) {
  const control::HookSetting run{true, r.run_hook_timeout.seconds()};
  const control::HookSetting build{true, r.build_hook_timeout.seconds()};
  return control::ImageHooks{.port = port, .run = run, .resume = run, .suspend = run, .terminate = run,
                             .ready = build, .validate = build};
}

}  // namespace

boost::asio::awaitable<Result<CreatedImage>> create_image(control::SharedClient client, ImageBuildRequest request) {
  ZZ_CO_CHECK(validate_image_build(*client, request));
  std::optional<std::string> stream;
  // The suffix keeps each create's stream distinct under a shared prefix: prefix "app" becomes
  // "app/" followed by the nonce's hex.
  if (request.log_stream) {
    ZZ_CO_ASSIGN(auto suffix, control::draw_token_nonce(*client->entropy));
    stream = codec::cat(*request.log_stream, "/", codec::hex_encode(std::span<const unsigned char>(suffix)));
  }
  control::LoggingChoice logging;
  // Logging is configured only when a log group is set; otherwise it keeps its default-constructed
  // value.
  if (request.log_group) logging = control::LoggingChoice::cloud_watch(request.log_group, stream);
  ZZ_CO_ASSIGN(auto nonce, control::draw_token_nonce(*client->entropy));
  // When a token scope is set it labels the token in place of the image name; the ensure flow sets
  // it to the generated name.
  const std::string& label = request.token_scope ? *request.token_scope : request.name;
  control::CreateImageBody body{
      .name = request.name,
      .base_image_arn = base_image_arn(request.base_image, client->region),
      .base_image_version = request.base_image_version,
      .build_role_arn = request.build_role_arn,
      .code_artifact_uri = request.code_artifact_uri,
      .minimum_memory_mib = request.size.baseline_mib(),
      .hooks = hooks_of(client->daemon_port, request),
      .additional_os_capabilities = request.repair_guest_identity,
      .logging = std::move(logging),
      .tags = request.tags,
      .client_token = control::mint_client_token(false, label, nonce)};
  ControlRequest call = control::request_of(control::kCreateZizorirImage, control::zizorir_images_path(),
                                            control::write_create_image_body(body));
  // Transport errors and unreadable replies return through the macros before any result is built.
  ZZ_CO_ASSIGN(auto response, co_await control::call_control(client->transport, std::move(call)));
  ZZ_CO_ASSIGN(auto created, control::read_reply<control::CreateZizorirImageResponseWire>(
                                 control::kCreateZizorirImage.name, response.body));
  // The log group and stream come from this call, not from the reply, so the caller records what
  // was actually requested.
  co_return CreatedImage{.image_arn = std::move(created.image_arn),
                         .name = std::move(created.name),
                         .state = std::move(created.state),
                         .image_version = std::move(created.image_version),
                         .log_group = std::move(request.log_group),
                         .log_stream = std::move(stream),
                         .size = request.size};
}

}  // namespace zz::images
