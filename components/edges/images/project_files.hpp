// A project directory's dependency layer: the one complete manifest and lockfile pair it holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/build_inputs.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::images {

// Whether dir/name is a regular file, following symlinks; any failure reads as no.
bool context_path_exists(const std::filesystem::path& dir, std::string_view name);

// The bytes of dir/name, or Precondition "could not read {}: {}" with the system's error as cause.
Result<std::string> read_context_file(const std::filesystem::path& dir, std::string_view name);

// No directory: no project files and no file access. Otherwise exactly one complete pair, or the
// Precondition refusal that names the fix.
Result<std::optional<ProjectFiles>> check_dependency_ecosystem(const std::optional<std::filesystem::path>& dir);

// The path as text, undecodable bytes replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace zz::images
