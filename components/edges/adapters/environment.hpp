// The process environment and paths as the operations read them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz::adapters {

// The variable's value; absent when it is unset or its value is not valid UTF-8. An empty value is
// a present, empty text.
std::optional<std::string> read_env_var(std::string_view name);

// Whether a status query of `path` that follows symbolic links succeeds.
bool path_exists(const std::filesystem::path& path);

std::filesystem::path join_owned_path(const std::filesystem::path& base, std::string component);

// The state directory shared with the command-line tool: $KESTRUN_STATE_DIR when set and not
// empty, else <home>/.kestrun/runs with the home from $HOME or, failing that, the password database.
Result<std::filesystem::path> resolve_state_dir();

}  // namespace zz::adapters
