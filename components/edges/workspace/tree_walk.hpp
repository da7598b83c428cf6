// The budgeted depth-first walk shared by the scan and by pack_dir, and the naming of its members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "components/core/prelude/workspace_port.hpp"

namespace zz::edges {

// The daemon refuses larger bodies and archives; walking stops at the entry that crosses either.
inline constexpr std::uint64_t kWorkspaceByteBudget = std::uint64_t{512} << 20;
inline constexpr std::size_t kWorkspaceMemberBudget = 100000;

// Members below the root in listing order, a directory before its contents. Skip names are left
// out at any depth, links are never followed, sockets, FIFOs and devices are ignored.
Expected<std::vector<std::filesystem::path>, WorkspaceError> collect_tree(const std::filesystem::path& root);

// The member's components below the root, joined by "/", invalid UTF-8 replaced by U+FFFD.
std::string relative_member_path(const std::filesystem::path& root, const std::filesystem::path& member);

// The path a walk listed for a relative path it produced. A name that isn't UTF-8 is keyed by its text
// form, which names no file: each such part is found again among its directory's entries, so the
// member is packed from its real bytes. A part no entry matches stays as given (and fails to open).
std::filesystem::path listed_member_path(const std::filesystem::path& root, std::string_view relative);

// "{what} {path}: {operating-system description}".
WorkspaceError os_failure(std::string_view what, const std::filesystem::path& path, int err);

// "packing {path}: {why}".
WorkspaceError packing_failure(const std::filesystem::path& full, std::string_view why);

}  // namespace zz::edges
