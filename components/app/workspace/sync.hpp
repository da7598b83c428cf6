// Workspace sync: makes the VM's /workspace hold a local tree in one pass, sending only what changed
// since the last sync. The state of the last sync is the manifest the pass leaves in the VM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/workspace_port.hpp"

namespace zz::workspace {

inline constexpr std::string_view kGuestWorkspace = "/workspace";
inline constexpr std::string_view kManifestPath = "/workspace/.kestrun-sync-manifest.json";
inline constexpr std::string_view kManifestName = ".kestrun-sync-manifest.json";

struct SyncReport {
  std::uint64_t uploaded_members = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t deleted = 0;
  std::uint64_t refused_deletions = 0;
  bool full = false;       // no manifest was read
  bool unchanged = false;  // the VM already held the tree; nothing travelled
};

// What changed between the guest's manifest and the local one: members to upload and candidates to
// delete, each in byte order.
struct TreeDiff {
  std::vector<std::string> changed;
  std::vector<std::string> gone;
};
TreeDiff diff_manifests(const Manifest& guest, const Manifest& local);

// Not empty, not absolute, no backslash, no empty or ".." part: what a removal may be ordered for.
bool is_plain_deletion(std::string_view path);

// Whether every path the manifest lists is one a walk of a local tree could have produced (relative,
// no empty, "." or ".." part, no NUL). A manifest that isn't is not this sync's: it counts as none.
bool lists_only_walked_paths(const Manifest& m);

// Gone paths, sorted, without those below another gone path: removing the directory removes them.
std::vector<std::string> outermost_paths(std::vector<std::string> sorted);

// The removal commands for the paths, in order, each with an argument list of at most `budget` bytes
// as the kernel counts them (a word, its NUL and its pointer) whenever one path fits at all.
inline constexpr std::size_t kRemovalArgumentBudget = 64 * 1024;
std::vector<std::vector<std::string>> removal_commands(const std::vector<std::string>& paths,
                                                       std::size_t budget = kRemovalArgumentBudget);

// The walker's hashing and packing run on the blocking pool.
boost::asio::awaitable<Result<SyncReport>> sync_workspace(session::DaemonSession session,
                                                          std::shared_ptr<const WorkspaceWalker> walker,
                                                          std::filesystem::path local_dir, bool full,
                                                          TimeSpan delete_timeout);

}  // namespace zz::workspace
