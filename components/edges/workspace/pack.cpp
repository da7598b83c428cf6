/*
 * Packs entries of a local tree, whether files, directories or links, into a tar archive returned
 * as a PackedArchive. pack_dir gathers paths with collect_tree and orders them by path component.
 * pack_members sorts the given names bytewise and pairs each with a path from listed_member_path.
 * Both hand (full path, archive name) pairs to pack, which opens one TarWriter and runs
 * begin_member, optional write_data and end_member for each member, then finish. append_member
 * builds each header from lstat: regular files go through append_file, while directories and links
 * get a header with no data.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "components/edges/workspace/fs_workspace.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/unique_fd.hpp"
#include "components/edges/workspace/tree_walk.hpp"
#include "platform/archive/tar_writer.hpp"

namespace zz::edges {
namespace {

// A regular file's bytes, read through a descriptor that is checked to be the entry walked: a file
// swapped for a link, or one that changes size, fails rather than send a member that isn't it.
Expected<void, WorkspaceError> append_file(archive::TarWriter& w, archive::TarHeader header,
                                           const std::filesystem::path& full, const struct stat& walked) {
  // With O_NOFOLLOW the open fails if the walked path has since become a link, so nothing is read
  // through it.
  UniqueFd fd(open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(packing_failure(full, os_error_text(errno)));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return unexpected(packing_failure(full, os_error_text(errno)));
  // The device and inode must match the lstat taken when the entry was walked, so a different file
  // put at the same path fails instead of being packed under this name.
  if (!S_ISREG(st.st_mode) || st.st_dev != walked.st_dev || st.st_ino != walked.st_ino) {
    return unexpected(packing_failure(full, "the entry changed while packing"));
  }
  // The size comes from the opened descriptor, not from the walk, because the header is written
  // before any data and the loop below counts bytes against it.
  header.size = static_cast<std::uint64_t>(st.st_size);
  if (auto b = w.begin_member(header); !b) return unexpected(packing_failure(full, b.error()));
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  std::uint64_t left = header.size;
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(packing_failure(full, os_error_text(errno)));
    }
    if (n == 0) break;
    // The header is already out, so extra bytes fail. A file fstat saw at 100 bytes that grows to
    // 150 reaches left == 0 after 100 bytes, and the next read of 50 fails here.
    if (static_cast<std::uint64_t>(n) > left) return unexpected(packing_failure(full, "the file grew while packing"));
    if (auto d = w.write_data({buffer.get(), static_cast<std::size_t>(n)}); !d) return unexpected(packing_failure(full, d.error()));
    left -= static_cast<std::uint64_t>(n);
  }
  // Fewer bytes than the header declares would leave the member short, so a file that shrank fails
  // too.
  if (left != 0) return unexpected(packing_failure(full, "the file shrank while packing"));
  if (auto e = w.end_member(); !e) return unexpected(packing_failure(full, e.error()));
  return {};
}

Expected<void, WorkspaceError> append_member(archive::TarWriter& w, const std::filesystem::path& full,
                                             const std::string& name) {
  struct stat st {};
  if (lstat(full.c_str(), &st) != 0) return unexpected(packing_failure(full, os_error_text(errno)));
  archive::TarHeader h;
  h.name = name;
  // The setuid, setgid and sticky bits are packed as they are; the extractor keeps only mode &
  // 0777 and applies the umask.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mtime = st.st_mtim.tv_sec;
  if (S_ISREG(st.st_mode)) return append_file(w, std::move(h), full, st);
  if (S_ISDIR(st.st_mode)) {
    h.kind = archive::TarHeader::Kind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    h.kind = archive::TarHeader::Kind::Symlink;
    // The buffer is one byte longer than lstat's size. If readlink fills it, the target grew: for
    // a size of 5 the buffer holds 6, and a return of 6 fails below.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return unexpected(packing_failure(full, os_error_text(errno)));
    if (static_cast<std::size_t>(n) == target.size()) return unexpected(packing_failure(full, "the link changed while packing"));
    target.resize(static_cast<std::size_t>(n));
    h.link_target = std::move(target);
  } else {
    // Sockets, FIFOs and device nodes fail the whole pack; they are not skipped.
    return unexpected(packing_failure(full, "neither a file, a directory nor a link"));
  }
  if (auto b = w.begin_member(h); !b) return unexpected(packing_failure(full, b.error()));
  if (auto e = w.end_member(); !e) return unexpected(packing_failure(full, e.error()));
  return {};
}

// Members (full path, archive name) in the given order, then the closing blocks.
Expected<PackedArchive, WorkspaceError> pack(const std::vector<std::pair<std::filesystem::path, std::string>>& members,
                                             const WalkStop& stop) {
  auto w = archive::TarWriter::open();
  if (!w) return unexpected(WorkspaceError{"finishing the archive: " + w.error()});
  for (const auto& [full, name] : members) {
    // The stop is checked only between members, so a member already begun is written whole.
    if (stop.requested()) return unexpected(WorkspaceError{std::string(kWalkStopped)});
    auto added = append_member(*w, full, name);
    if (!added) return unexpected(std::move(added).error());
  }
  auto blocks = w->finish();
  if (!blocks) return unexpected(WorkspaceError{"finishing the archive: " + blocks.error()});
  // The count includes every pair passed in, directories and links as well as files.
  return PackedArchive{std::move(*blocks), members.size()};
}

}  // namespace

Expected<PackedArchive, WorkspaceError> FsWorkspace::pack_dir(const std::filesystem::path& dir) const {
  auto walked = collect_tree(dir);
  if (!walked) return unexpected(std::move(walked).error());
  // Component by component, so a/b comes before a-b although "-" sorts before "/" as a byte.
  std::sort(walked->begin(), walked->end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) { return x.native() < y.native(); });
  });
  std::vector<std::pair<std::filesystem::path, std::string>> members;
  members.reserve(walked->size());
  for (auto& full : *walked) members.emplace_back(full, relative_member_path(dir, full));
  // pack_dir takes no stop, so once started it runs to the end or to an error.
  return pack(members, WalkStop());
}

Expected<PackedArchive, WorkspaceError> FsWorkspace::pack_members(const std::filesystem::path& root,
                                                                  const std::vector<std::string>& names,
                                                                  const WalkStop& stop) const {
  std::vector<std::string> sorted = names;
  // This is a plain byte sort, unlike pack_dir's: here "a-b" comes before "a/b" because '-' sorts
  // below '/'.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::filesystem::path, std::string>> members;
  members.reserve(sorted.size());
  // The name goes into the archive exactly as given; only the file read comes from
  // listed_member_path.
  for (auto& name : sorted) members.emplace_back(listed_member_path(root, name), name);
  return pack(members, stop);
}

}  // namespace zz::edges
