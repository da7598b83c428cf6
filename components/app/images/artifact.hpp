// The zip build artifact: "Dockerfile", "ridivo", the project's manifest and lockfile, then the build
// context's files, each deflated and dated 1980-01-01 so that equal inputs give equal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/images/build_request.hpp"

namespace zz::images {

// The archive's bytes. The context's entries are moved into the archive, and each one's data freed
// once compressed; `threads` compress in parallel without changing a byte.
Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                       const std::optional<ProjectFiles>& project_files,
                                       std::optional<BuildContext> context, unsigned threads = 4);

// The artifact of a request: its Dockerfile (or the generated one for `port`), daemon and project
// files, no context.
Result<std::string> build_artifact_for_request(std::uint16_t port, const ImageBuildRequest& request);

}  // namespace zz::images
