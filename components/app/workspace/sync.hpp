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

// The walker's hashing and packing run on the blocking pool.
boost::asio::awaitable<Result<SyncReport>> sync_workspace(session::DaemonSession session,
                                                          std::shared_ptr<const WorkspaceWalker> walker,
                                                          std::filesystem::path local_dir, bool full,
                                                          TimeSpan delete_timeout);

}  // namespace zz::workspace
