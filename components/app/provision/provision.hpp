// Which `ridivo` bytes serve a release version: the caller's own file, a trusted cache entry, or
// the release downloaded, proven and installed into the cache. Runs on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "components/app/provision/ridivo.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/provision_port.hpp"

namespace zz::provision {

struct ProvisionArgs {
  std::optional<std::string> version;  // default: the core's own
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> binary;
  // Storage for a cached binary's bytes (none: the cache's own).
  BytesAllocator allocate{};
};

// The version without one leading "v", or the InvalidArg refusal naming the caller's text.
Result<std::string> release_version(const std::optional<std::string>& version);

// The cache record's text: compact JSON with the keys sha256, verification, version in that order.
std::string verified_record(std::string_view sha256, Verification verification, std::string_view version);

Result<ProvisionedRidivo> provision_ridivo_binary(ProvisionSystem& system, ProvisionArgs args, const Progress& progress);

}  // namespace zz::provision
