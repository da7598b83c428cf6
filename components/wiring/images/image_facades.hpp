// What the sandbox's image methods call: each takes the sandbox's shared cell and plain values,
// reads the local inputs where the flow needs them read, and runs the flow under the sandbox's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/image_wire.hpp"
#include "components/app/images/ops/ensure_image.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz {

using OptionalPath = std::optional<std::filesystem::path>;

// The project directory's one manifest and lockfile pair (none without a directory), or the
// Precondition refusal; reads the disk on the calling thread.
Result<std::optional<ProjectFiles>> project_files_of(const OptionalPath& project_dir);

// Creates the image `request` names, waits for it and records it on the sandbox.
boost::asio::awaitable<Result<images::ImageRecord>> build_image_on_sandbox(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                                           images::ImageBuildRequest request);

// Collects the context and project files on the blocking pool (before taking the lock, so a long
// read holds up no other call on the sandbox), then runs the ensure flow under the lock. The
// request's build context and project files are replaced by what was collected.
boost::asio::awaitable<Result<images::EnsuredImage>> ensure_image_on_sandbox(
    std::shared_ptr<sandbox::SharedSandbox> cell, images::EnsureImageRequest request, OptionalPath context_dir,
    OptionalPath project_dir);

// Every version of a managed base, under the sandbox's lock.
boost::asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> managed_base_versions_on_sandbox(
    std::shared_ptr<sandbox::SharedSandbox> cell, std::string base_image_arn);

}  // namespace zz
