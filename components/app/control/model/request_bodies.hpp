// The request bodies the client writes: compact JSON, members in the service's fixed order, an
// unset optional member left out rather than written as null. Writing cannot fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/app/control/model/logging_choice.hpp"
#include "components/app/control/model/zizorir_wire.hpp"

namespace zz::control {

struct RunZizorirBody {
  std::string image_identifier;
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::vector<std::string> ingress_network_connectors;  // written even when empty
  std::vector<std::string> egress_network_connectors;   // omitted when empty
  IdlePolicy idle_policy;
  std::uint32_t maximum_duration_seconds = 0;
  std::string run_hook_payload;
  LoggingChoice logging;
  std::string client_token;
};

std::string write_run_zizorir_body(const RunZizorirBody& body);

struct HookSetting {
  bool enabled = true;
  std::uint32_t timeout_seconds = 30;
};

struct ImageHooks {
  std::uint16_t port = 9000;
  HookSetting run, resume, suspend, terminate;  // "zizorirHooks"
  HookSetting ready, validate;                  // "zizorirImageHooks"
};

struct CreateImageBody {
  std::string name;
  std::string base_image_arn;
  std::optional<std::string> base_image_version;
  std::string build_role_arn;
  std::string code_artifact_uri;
  std::uint32_t minimum_memory_mib = 0;
  ImageHooks hooks;
  bool additional_os_capabilities = false;  // ["ALL"] when set
  LoggingChoice logging;
  std::map<std::string, std::string> tags;  // written in byte order; omitted when empty
  std::string client_token;
};

std::string write_create_image_body(const CreateImageBody& body);

enum class ImageVersionStatus : std::uint8_t { Active, Inactive };

// "ACTIVE" or "INACTIVE".
std::string_view image_version_status_name(ImageVersionStatus status);

// {"status":"ACTIVE"} or {"status":"INACTIVE"}.
std::string write_update_image_version_body(ImageVersionStatus status);

}  // namespace zz::control
