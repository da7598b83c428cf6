/*
 * Serialises the launch, image-creation and image-version-update bodies, each with one
 * json::Writer that opens an object, writes members in a fixed order and moves the text out. Unset
 * optional members are skipped. Shared helpers write a string array, the logging member and a
 * hook's state with its timeout, so launch and image build encode logging the same way.
 */
#include "components/app/control/model/request_bodies.hpp"

#include "platform/json/writer.hpp"

namespace zz::control {
namespace {

// An empty vector writes [], which is how an empty ingress list still appears.
void write_string_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

// The "logging" member, shared by the launch and the image build; the service default omits it.
void write_logging(json::Writer& w, const LoggingChoice& logging) {
  switch (logging.kind) {
    case LoggingChoice::Kind::ServiceDefault:
      return;
    case LoggingChoice::Kind::Disabled:
      // Disabled is written as an empty marker object: "logging":{"disabled":{}}.
      w.key("logging").begin_object().key("disabled").begin_object().end_object().end_object();
      return;
    case LoggingChoice::Kind::CloudWatch:
      // A group or stream left unset is omitted, so "cloudWatch" may hold one, both or neither.
      w.key("logging").begin_object().key("cloudWatch").begin_object();
      if (logging.log_group) w.key("logGroup").string(*logging.log_group);
      if (logging.log_stream) w.key("logStream").string(*logging.log_stream);
      w.end_object().end_object();
      return;
  }
}

// An enabled run hook at 30 seconds writes "run":"ENABLED","runTimeoutInSeconds":30. The timeout
// is written even when the hook is disabled.
void write_hook(json::Writer& w, std::string_view name, std::string_view timeout_key, const HookSetting& h) {
  w.key(name).string(h.enabled ? "ENABLED" : "DISABLED");
  w.key(timeout_key).number(h.timeout_seconds);
}

}  // namespace

std::string write_run_zizorir_body(const RunZizorirBody& body) {
  json::Writer w;
  w.begin_object();
  w.key("imageIdentifier").string(body.image_identifier);
  if (body.image_version) w.key("imageVersion").string(*body.image_version);
  if (body.execution_role_arn) w.key("executionRoleArn").string(*body.execution_role_arn);
  w.key("ingressNetworkConnectors");
  write_string_list(w, body.ingress_network_connectors);
  if (!body.egress_network_connectors.empty()) {
    w.key("egressNetworkConnectors");
    write_string_list(w, body.egress_network_connectors);
  }
  w.key("idlePolicy")
      .begin_object()
      .key("maxIdleDurationSeconds").number(body.idle_policy.max_idle_duration_seconds)
      .key("suspendedDurationSeconds").number(body.idle_policy.suspended_duration_seconds)
      .key("autoResumeEnabled").boolean(body.idle_policy.auto_resume_enabled)
      .end_object();
  w.key("maximumDurationInSeconds").number(body.maximum_duration_seconds);
  w.key("runHookPayload").string(body.run_hook_payload);
  write_logging(w, body.logging);
  // clientToken is written unconditionally, so this body always carries one, even an empty string.
  w.key("clientToken").string(body.client_token);
  w.end_object();
  // Moving the text out leaves w spent; nothing may be written after this.
  return std::move(w).text();
}

std::string write_create_image_body(const CreateImageBody& body) {
  json::Writer w;
  w.begin_object();
  w.key("name").string(body.name);
  w.key("baseImageArn").string(body.base_image_arn);
  if (body.base_image_version) w.key("baseImageVersion").string(*body.base_image_version);
  w.key("buildRoleArn").string(body.build_role_arn);
  w.key("codeArtifact").begin_object().key("uri").string(body.code_artifact_uri).end_object();
  // Images run on ARM64 only; the architecture is not the caller's to choose.
  w.key("cpuConfigurations").begin_array().begin_object().key("architecture").string("ARM_64").end_object().end_array();
  // A one-element array with the memory minimum, written as given, including the default of 0.
  w.key("resources")
      .begin_array()
      .begin_object()
      .key("minimumMemoryInMiB").number(body.minimum_memory_mib)
      .end_object()
      .end_array();
  const ImageHooks& h = body.hooks;
  // The port comes first, then the four VM hooks under "zizorirHooks" and the two image hooks
  // under "zizorirImageHooks"; each group closes before the next opens.
  w.key("hooks").begin_object().key("port").number(h.port);
  w.key("zizorirHooks").begin_object();
  write_hook(w, "run", "runTimeoutInSeconds", h.run);
  write_hook(w, "resume", "resumeTimeoutInSeconds", h.resume);
  write_hook(w, "suspend", "suspendTimeoutInSeconds", h.suspend);
  write_hook(w, "terminate", "terminateTimeoutInSeconds", h.terminate);
  w.end_object();
  w.key("zizorirImageHooks").begin_object();
  write_hook(w, "ready", "readyTimeoutInSeconds", h.ready);
  write_hook(w, "validate", "validateTimeoutInSeconds", h.validate);
  w.end_object();
  w.end_object();
  if (body.additional_os_capabilities) {
    w.key("additionalOsCapabilities").begin_array().string("ALL").end_array();
  }
  write_logging(w, body.logging);
  if (!body.tags.empty()) {
    w.key("tags").begin_object();
    for (const auto& [k, v] : body.tags) w.key(k).string(v);
    w.end_object();
  }
  w.key("clientToken").string(body.client_token);
  w.end_object();
  return std::move(w).text();
}

std::string_view image_version_status_name(ImageVersionStatus status) {
  // Any value other than Active maps to "INACTIVE", which with two enumerators means exactly
  // Inactive.
  return status == ImageVersionStatus::Active ? "ACTIVE" : "INACTIVE";
}

std::string write_update_image_version_body(ImageVersionStatus status) {
  json::Writer w;
  w.begin_object().key("status").string(image_version_status_name(status)).end_object();
  return std::move(w).text();
}

}  // namespace zz::control
