// What the service's free image-state strings mean to a caller, the one-line label of a build,
// and where an image's build logs land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/control/model/image_wire.hpp"

namespace zz::control {

// The service's own log group for image build logs, under which it creates one group per image.
inline constexpr std::string_view DEFAULT_LOG_GROUP_PREFIX = "/aws/lambda-zizorirs";

enum class ImageStateClass : std::uint8_t { Gone, InProgress, Usable, Failed, Deleting };

// CREATED, UPDATED, ACTIVE or AVAILABLE.
bool is_usable_image_state(std::string_view state);
// Any state holding FAILED, such as CREATE_FAILED or DELETE_FAILED.
bool is_failed_image_state(std::string_view state);
// Usable, then Failed, then DELETING, then DELETED, else InProgress; case-sensitive.
ImageStateClass classify_image_state(std::string_view state);

// "{id} {state} ({reason})", or "{id} {state}" without a reason.
std::string build_label(const ZizorirImageBuildSummaryWire& build);

// The group the build configured, else "/aws/lambda-zizorirs/{image name}".
std::string build_log_group(std::string_view image_name, const std::optional<std::string>& configured_group);

}  // namespace zz::control
