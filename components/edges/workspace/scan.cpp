/*
 * Builds a tree's manifest from the members collect_tree lists, sorting each by a fresh lstat into
 * directories, links (kept with their target text) and regular files (kept with a SHA-256 digest
 * when hashing is on, an empty digest otherwise). scan_tree also records, per link and file, the
 * byte length that open_pack later adds up to announce the archive's size, so these lengths are
 * the measurement the pack must match exactly. scan_workspace always hashes and keeps only the
 * manifest. A stop request is checked before each member, and the first failure ends the scan.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "components/edges/workspace/fs_workspace.hpp"
#include "platform/base/unique_fd.hpp"
#include "components/edges/workspace/sha256_hex.hpp"
#include "components/edges/workspace/tree_walk.hpp"
#include "platform/json/utf8.hpp"

namespace zz::edges {
namespace {

// The file streamed through one 64 KiB buffer: no file is read whole into memory.
Expected<std::string, WorkspaceError> file_digest(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link swapped in since the listing fail to open rather than hash its target;
  // reads run to end of file, and EINTR retries the read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(os_failure("reading", path, errno));
  Sha256Hex hasher;
  if (!hasher.ok()) return unexpected(WorkspaceError{"hashing " + path.string() + ": the digest could not be set up"});
  std::unique_ptr<char[]> buffer(new char[65536]);
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.get(), 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_failure("hashing", path, errno));
    }
    if (n == 0) break;
    hasher.update({buffer.get(), static_cast<std::size_t>(n)});
  }
  return hasher.finish();
}

}  // namespace

Expected<Manifest, WorkspaceError> FsWorkspace::scan_workspace(const std::filesystem::path& root,
                                                               const WalkStop& stop) const {
  auto scanned = scan_tree(root, true, stop);
  if (!scanned) return unexpected(std::move(scanned).error());
  return std::move(scanned->manifest);
}

Expected<ScannedTree, WorkspaceError> FsWorkspace::scan_tree(const std::filesystem::path& root, bool hash,
                                                             const WalkStop& stop) const {
  auto members = collect_tree(root);
  if (!members) return unexpected(std::move(members).error());
  ScannedTree tree;
  Manifest& m = tree.manifest;
  for (const std::filesystem::path& full : *members) {
    if (stop.requested()) return unexpected(WorkspaceError{std::string(kWalkStopped)});
    std::string rel = relative_member_path(root, full);
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) return unexpected(os_failure("reading", full, errno));
    if (S_ISDIR(st.st_mode)) {
      m.dirs.insert(std::move(rel));
    } else if (S_ISLNK(st.st_mode)) {
      // Sized one byte past lstat's length, because readlink truncates without an error: a result
      // that fills the whole buffer may be cut. For example, st_size 10 gives 11 bytes, and n ==
      // 11 doubles it to 22 and reads again. The max with 0 keeps a negative off_t from wrapping.
      std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      for (;;) {
        const ssize_t n = readlink(full.c_str(), target.data(), target.size());
        if (n < 0) return unexpected(os_failure("reading link", full, errno));
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);  // the link grew since lstat
      }
      // The raw byte count is kept, while the manifest keeps the lossy UTF-8 text, whose length
      // can differ. The pack compares readlink's count against this number.
      tree.lengths.insert_or_assign(rel, target.size());
      m.symlinks.emplace(std::move(rel), json::utf8_lossy_prefix(target, SIZE_MAX));
    } else if (S_ISREG(st.st_mode)) {
      std::string digest;
      if (hash) {
        auto hashed = file_digest(full);
        if (!hashed) return unexpected(std::move(hashed).error());
        digest = std::move(*hashed);
      } else if (UniqueFd fd(open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); !fd) {
        // Read later, by the pack; a file that can't be opened still fails here, before anything
        // is sent.
        return unexpected(os_failure("reading", full, errno));
      }
      // The size is the one from the lstat above, which the pack later requires the open file to
      // have exactly.
      tree.lengths.insert_or_assign(rel, static_cast<std::uint64_t>(st.st_size));
      m.files.emplace(std::move(rel), std::move(digest));
    }
  }
  return tree;
}

}  // namespace zz::edges
