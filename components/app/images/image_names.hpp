// Content-addressed image names: a SHA-256 over the artifact's inputs, a second over that digest and
// every request option that changes what the service builds, and the caller's prefix cleaned to the
// ImageName shape with the key's first 12 hex digits after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/app/images/build_request.hpp"

namespace zz::images {

// 64 lowercase hex digits. A context without entries digests like no context.
std::string build_context_digest(std::string_view binary, std::string_view dockerfile,
                                 const std::optional<ProjectFiles>& project_files, const BuildContext* context);

std::string ensure_image_key(std::string_view context_digest, const ImageBuildRequest& request);

Result<std::string> image_name_from_prefix(std::string_view name_prefix, std::string_view key);

}  // namespace zz::images
