/*
 * Walks a tree depth first from its root, gathering every directory, regular file and link, except
 * skipped names, while summing regular-file sizes. The walk fails at the first entry that pushes
 * the total past the byte budget or the count past the member budget. The other functions turn a
 * member's full path into a "/"-joined UTF-8 relative name, find the real path again from such a
 * name, and format the error texts the scan and pack share.
 */
#include "components/edges/workspace/tree_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/base/os_error.hpp"
#include "platform/json/utf8.hpp"

namespace zz::edges {
namespace {

constexpr const char* kSkipNames[] = {".git", "target", "node_modules", ".venv"};
// The same names as kSkipNames, written as text for the budget messages; the two lists are kept in
// step by hand.
constexpr const char* kSkipList = R"([".git", "target", "node_modules", ".venv"])";

struct DirClose {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

struct Walk {
  std::vector<std::filesystem::path> members;
  std::uint64_t bytes = 0;
};

Expected<void, WorkspaceError> walk(const std::filesystem::path& dir, Walk& state) {
  std::unique_ptr<DIR, DirClose> listing(opendir(dir.c_str()));
  if (!listing) return unexpected(os_failure("reading", dir, errno));
  for (;;) {
    // readdir returns null both at the end of the listing and on failure, and only a non-zero
    // errno tells them apart, so errno is cleared before each call.
    errno = 0;
    const dirent* e = readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return unexpected(os_failure("reading", dir, errno));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool skipped = false;
    // Matched against the exact entry name at any depth, so a file of that name is skipped as well
    // as a directory.
    for (const char* s : kSkipNames) skipped = skipped || name == s;
    if (skipped) continue;
    const std::filesystem::path full = dir / std::string(name);
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return unexpected(os_failure("reading", full, errno));
    const bool is_dir = S_ISDIR(st.st_mode), is_reg = S_ISREG(st.st_mode), is_lnk = S_ISLNK(st.st_mode);
    // Sockets, FIFOs and devices are dropped here without counting against either budget.
    if (!is_dir && !is_reg && !is_lnk) continue;
    if (is_reg) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // A saturating addition: on overflow the total pins to UINT64_MAX, which is still over the
      // budget and fails the walk.
      state.bytes = size > UINT64_MAX - state.bytes ? UINT64_MAX : state.bytes + size;
      if (state.bytes > kWorkspaceByteBudget) {
        return unexpected(WorkspaceError{"the tree exceeds the 512 MiB upload budget at " + full.string() +
                                         ": the daemon refuses larger bodies. Move build output aside, or run "
                                         "against a smaller directory (" + kSkipList + " are already skipped)"});
      }
    }
    // Checked before the push, so directories count as members too, and the entry that would be
    // the 100001st fails the walk.
    if (state.members.size() >= kWorkspaceMemberBudget) {
      return unexpected(WorkspaceError{"the tree exceeds the 100000-member upload budget at " + full.string() +
                                       ": the daemon refuses larger archives (" + kSkipList + " are already skipped)"});
    }
    // Pushed before recursing, so a directory always comes before its contents.
    state.members.push_back(full);
    if (is_dir) {
      auto inner = walk(full, state);
      if (!inner) return inner;
    }
  }
}

}  // namespace

WorkspaceError os_failure(std::string_view what, const std::filesystem::path& path, int err) {
  return {std::string(what) + " " + path.string() + ": " + os_error_text(err)};
}

WorkspaceError packing_failure(const std::filesystem::path& full, std::string_view why) {
  return {"packing " + full.string() + ": " + std::string(why)};
}

Expected<std::vector<std::filesystem::path>, WorkspaceError> collect_tree(const std::filesystem::path& root) {
  Walk state;
  auto done = walk(root, state);
  if (!done) return unexpected(std::move(done).error());
  return std::move(state.members);
}

std::string relative_member_path(const std::filesystem::path& root, const std::filesystem::path& member) {
  std::string out;
  for (const auto& part : member.lexically_relative(root)) {
    if (!out.empty()) out += '/';
    out += json::utf8_lossy_prefix(part.native(), SIZE_MAX);
  }
  return out;
}

std::filesystem::path listed_member_path(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path full = root;
  struct stat st {};
  // When the text name exists as given, which covers every UTF-8 name, it is used at once without
  // scanning any directory.
  if (lstat((root / relative).c_str(), &st) == 0) return root / relative;
  std::size_t at = 0;
  for (;;) {
    // Walks the name one "/" part at a time. A part that does not exist under that text is looked
    // up among its directory's entries by their lossy text form. When several entries map to the
    // same text, the first in readdir order wins.
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string part(relative.substr(at, slash - at));
    std::filesystem::path next = full / part;
    if (lstat(next.c_str(), &st) != 0) {
      if (std::unique_ptr<DIR, DirClose> dir(opendir(full.c_str())); dir) {
        while (const dirent* entry = readdir(dir.get())) {
          if (json::utf8_lossy_prefix(entry->d_name, SIZE_MAX) == part) {
            next = full / entry->d_name;
            break;
          }
        }
      }
    }
    full = std::move(next);
    if (slash == relative.size()) return full;
    at = slash + 1;
  }
}

}  // namespace zz::edges
