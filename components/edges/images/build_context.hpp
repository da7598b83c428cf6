// A build context taken the way `docker build` takes it: every regular file under the directory that
// the ignore file keeps, read whole, sorted by name; symlinks and special files skipped with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "components/core/prelude/build_inputs.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/glob/ignore_matcher.hpp"

namespace zz::images {

// What one S3 PutObject carries: the context's files may total this much, not more.
inline constexpr std::uint64_t kContextCeiling = 5368709120;

// When a file's bytes are read: during the walk (the context then owns them), or once as the artifact
// is packed (each entry then opens its file again, by the path the walk took).
enum class ContentReading { AtCollection, WhenPacked };

// Shared by every level of one walk.
struct WalkState {
  ContentReading reading = ContentReading::AtCollection;
  glob::IgnoreMatcher ignore{{}};
  std::vector<ContextEntry> entries;
  std::vector<std::string> warnings;
  std::uint64_t total = 0;
  std::uint64_t ceiling = kContextCeiling;
};

struct CollectedInputs {
  std::optional<BuildContext> context;
  std::optional<ProjectFiles> project_files;
};

// The context of `context_dir` (when given), then the project files of `project_dir` (when given).
Result<CollectedInputs> collect_build_context(const std::optional<std::filesystem::path>& context_dir,
                                              const std::optional<std::filesystem::path>& project_dir,
                                              std::uint64_t ceiling = kContextCeiling,
                                              ContentReading reading = ContentReading::AtCollection);

// Adds every file under `dir` to the state; `prefix` is the relative name of `dir` ("" at the root).
Status walk_build_context(WalkState& state, const std::filesystem::path& dir, const std::string& prefix);

}  // namespace zz::images
