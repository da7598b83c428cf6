/*
 * Classifies the service's image-state strings, formats the one-line label of a build, and picks
 * the log group for an image's builds.
 */
#include "components/app/control/model/image_state.hpp"

#include "platform/codec/text.hpp"

namespace zz::control {

bool is_usable_image_state(std::string_view state) {
  return state == "CREATED" || state == "UPDATED" || state == "ACTIVE" || state == "AVAILABLE";
}

bool is_failed_image_state(std::string_view state) {
  return state.find("FAILED") != std::string_view::npos;
}

// Order matters: "DELETE_FAILED" is Failed before the DELETING test is reached, and any
// unrecognised or lowercase state, e.g. "created", is InProgress.
ImageStateClass classify_image_state(std::string_view state) {
  if (is_usable_image_state(state)) return ImageStateClass::Usable;
  if (is_failed_image_state(state)) return ImageStateClass::Failed;
  if (state == "DELETING") return ImageStateClass::Deleting;
  if (state == "DELETED") return ImageStateClass::Gone;
  return ImageStateClass::InProgress;
}

std::string build_label(const ZizorirImageBuildSummaryWire& build) {
  if (build.state_reason) {
    return codec::cat(build.build_id, " ", build.build_state, " (", *build.state_reason, ")");
  }
  return codec::cat(build.build_id, " ", build.build_state);
}

std::string build_log_group(std::string_view image_name, const std::optional<std::string>& configured_group) {
  // A configured group is returned as it is, unchecked; image "web" without one gives
  // "/aws/lambda-zizorirs/web".
  if (configured_group) return *configured_group;
  return codec::cat(DEFAULT_LOG_GROUP_PREFIX, "/", image_name);
}

}  // namespace zz::control
