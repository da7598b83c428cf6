// The local-tree half of workspace sync and directory download: describing a tree, packing members
// into a tar archive and writing back what a VM returned. The sync and the download reach the local
// disk only through this port; every operation blocks, so callers run it on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"
#include "platform/archive/tar_blocks.hpp"
#include "platform/base/expected.hpp"

namespace zz {

// A tree's description, also stored in the VM as the sync manifest. Keys are relative paths
// ("/"-joined, invalid UTF-8 replaced by U+FFFD); a path is in at most one collection.
struct Manifest {
  std::uint32_t version = 1;
  std::map<std::string, std::string> files;     // SHA-256, 64 lowercase hex digits
  std::map<std::string, std::string> symlinks;  // the link's target text, never resolved
  std::set<std::string> dirs;

  bool operator==(const Manifest&) const = default;
};

struct PackedArchive {
  archive::TarBlocks bytes;
  std::uint64_t members = 0;
};

struct WrittenFile {
  std::string path;  // as the archive names it
  std::uint64_t size = 0;
};

// A tree as a scan saw it: its manifest, and the length each file and link had then (a file's size,
// a link target's bytes), from which the archive of any of its members is measured before a byte
// of it is read.
struct ScannedTree {
  Manifest manifest;  // file digests empty when the scan did not hash
  std::map<std::string, std::uint64_t> lengths;
};

// Asks a running scan, pack or extraction to stop before its next member: the job runs on the
// blocking pool, where nothing else can end it when the operation that wanted it is cancelled.
class WalkStop {
 public:
  WalkStop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const { flag_->store(true, std::memory_order_relaxed); }
  bool requested() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Requests the stop when it goes. Kept in the frame of the operation that started a job: when a
// cancelled operation's frame goes, the job stops before its next member instead of walking on
// for nobody.
struct StopWhenGone {
  WalkStop stop;
  ~StopWhenGone() { stop.request(); }
};

// The text of a job that stopped on request.
inline constexpr std::string_view kWalkStopped = "the local tree work was cancelled";

// The archive of chosen members, made piece by piece so that it can go to the wire as it is built.
// Its length is the one the scanned lengths give; a member found changed on disk fails the pack
// instead of being written other than announced. Each file is hashed as it is read.
class PackStream {
 public:
  virtual ~PackStream() = default;
  virtual std::uint64_t length() const = 0;
  // Appends the archive's next bytes to `out` until it holds at least `want` bytes or the archive
  // is complete; false once it was complete before the call.
  virtual Expected<bool, WorkspaceError> fill(std::string& out, std::size_t want, const WalkStop& stop) = 0;
  // The SHA-256 of each regular file's packed bytes (64 lowercase hex digits), by relative path.
  virtual std::map<std::string, std::string> take_digests() = 0;
};

class WorkspaceWalker {
 public:
  virtual ~WorkspaceWalker() = default;

  virtual Expected<Manifest, WorkspaceError> scan_workspace(const std::filesystem::path& root,
                                                            const WalkStop& stop = WalkStop()) const = 0;
  // The scan, with the lengths a streamed pack needs; without `hash`, file digests stay empty (a
  // pack of every file hashes them as it reads).
  virtual Expected<ScannedTree, WorkspaceError> scan_tree(const std::filesystem::path& root, bool hash,
                                                          const WalkStop& stop = WalkStop()) const = 0;
  // pack_members as a stream, measured from the scan that listed the members.
  virtual Expected<std::unique_ptr<PackStream>, WorkspaceError> open_pack(const std::filesystem::path& root,
                                                                         const ScannedTree& scan,
                                                                         std::vector<std::string> members) const = 0;
  virtual Expected<PackedArchive, WorkspaceError> pack_dir(const std::filesystem::path& dir) const = 0;
  virtual Expected<PackedArchive, WorkspaceError> pack_members(const std::filesystem::path& root,
                                                               const std::vector<std::string>& members,
                                                               const WalkStop& stop = WalkStop()) const = 0;
  virtual Expected<std::vector<WrittenFile>, WorkspaceError> extract_returned_archive(
      std::string_view archive, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
      const WalkStop& stop = WalkStop()) const = 0;
  // The same, reading the archive as it arrives: `pull` blocks for its next bytes, answers none at
  // the end and fails when the archive will not come whole.
  using ArchivePull = std::function<Expected<std::string, std::string>()>;
  virtual Expected<std::vector<WrittenFile>, WorkspaceError> extract_arriving_archive(
      ArchivePull pull, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
      const WalkStop& stop = WalkStop()) const = 0;
};

}  // namespace zz
