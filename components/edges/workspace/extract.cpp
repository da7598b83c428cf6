// Writing back what a VM returned. The archive describes a file system where untrusted work runs,
// so nothing in it is trusted: only regular members are written, never under ".git", never outside
// the local directory, never through a link, never with more than the nine permission bits (and
// those through the umask).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "components/edges/workspace/fs_workspace.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/codec/text.hpp"
#include "platform/archive/tar_reader.hpp"
#include "platform/glob/workspace_glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::edges {
namespace {

// The process umask, read without changing it (setting it to read it races with other threads
// creating files); kernels too old to show it get the usual 022.
mode_t process_umask() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  unsigned mask = 022;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  fclose(status);
  return static_cast<mode_t>(mask & 0777);
}

// The parts a member is written under: "" and "." dropped; none when a part is ".." or nothing is
// left, and such a member is skipped like any other the walker won't write.
std::optional<std::vector<std::string>> local_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool has_git_part(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (path.substr(at, slash - at) == ".git") return true;
    at = slash + 1;
  }
  return false;
}

// A directory below the root, opened so that no resolution leaves the root (a link inside the tree
// that points out of it is refused); kernels without openat2 walk part by part without following
// links at all.
int open_beneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  UniqueFd cur(dup(root));
  std::size_t at = 0;
  while (cur && at < relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    cur = UniqueFd(openat(cur.get(), relative.substr(at, slash - at).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at = slash + 1;
  }
  return cur ? cur.release() : -1;
}

// The parent directory of the member's last part, created as needed below the root.
Expected<UniqueFd, std::string> open_parent(int root, const std::vector<std::string>& parts) {
  UniqueFd parent(dup(root));
  if (!parent) return unexpected(os_error_text(errno));
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (mkdirat(parent.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return unexpected(os_error_text(errno));
    prefix += (prefix.empty() ? "" : "/") + parts[i];
    parent = UniqueFd(open_beneath(root, prefix));
    if (!parent) {
      if (errno == EXDEV || errno == ELOOP) return unexpected("the parent " + prefix + " leads outside the directory");
      return unexpected(os_error_text(errno));
    }
  }
  return parent;
}

// A temporary name that is removed unless it was renamed into place, so a member cut short leaves
// nothing behind and an existing file is replaced whole or not at all.
class TempFile {
 public:
  TempFile(int dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&&) = delete;
  ~TempFile() {
    if (!renamed_) unlinkat(dir_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  // Closes the file and leaves it under its temporary name, for a later rename into place.
  std::string keep() {
    fd_.reset();
    renamed_ = true;
    return name_;
  }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
  bool renamed_ = false;
};

std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".zz-extract-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rng() % 1000000007u);
}

// A name cut at a NUL byte would write the member under another name (perhaps another member's).
std::string nul_in_path(const std::string& shown) {
  return "a member's path: the archive names a member " + codec::quote(shown) +
         " followed by a NUL byte, which no file name can hold, so nothing more is written; "
         "rename that file in the VM and download again";
}

struct MemberFailure {
  bool reading = false;  // the archive, not the local disk
  std::string text;
};

Expected<std::string, MemberFailure> write_member(archive::TarReader& reader, const archive::TarMember& m, int root,
                                          const std::vector<std::string>& parts, mode_t umask_bits) {
  auto parent = open_parent(root, parts);
  if (!parent) return unexpected(MemberFailure{false, std::move(parent).error()});
  const std::string name = temporary_name();
  UniqueFd fd(openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(MemberFailure{false, os_error_text(errno)});
  TempFile temp(parent->get(), name, std::move(fd));
  for (;;) {
    auto run = reader.read_run();
    if (!run) return unexpected(MemberFailure{true, std::move(run).error()});
    if (!*run) break;
    const archive::DataRun& r = **run;
    if (r.offset > m.size || r.bytes.size() > m.size - r.offset) {
      return unexpected(MemberFailure{true, "a data run lies past the member's size"});
    }
    std::size_t done = 0;
    while (done < r.bytes.size()) {
      const ssize_t n = pwrite(temp.fd(), r.bytes.data() + done, r.bytes.size() - done,
                               static_cast<off_t>(r.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return unexpected(MemberFailure{false, os_error_text(errno)});
      done += static_cast<std::size_t>(n);
    }
  }
  // Sparse holes stay holes: the size is set without writing the zeros.
  if (ftruncate(temp.fd(), static_cast<off_t>(m.size)) != 0 || fchmod(temp.fd(), m.mode & 0777 & ~umask_bits) != 0) {
    return unexpected(MemberFailure{false, os_error_text(errno)});
  }
  const timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
  if (futimens(temp.fd(), times) != 0) return unexpected(MemberFailure{false, os_error_text(errno)});
  return temp.keep();
}

// The members written so far under temporary names, put in place together: an archive that does
// not arrive whole (its download broke off) leaves nothing, while one that fails on its own (an
// unreadable member, a write that fails) keeps what came before the failure.
class PendingFiles {
 public:
  struct File {
    std::string shown;   // the member's path as reported
    std::string parent;  // below the root, "" for the root itself
    std::string temporary;
    std::string leaf;
  };

  explicit PendingFiles(const UniqueFd& root) : root_(root) {}
  PendingFiles(const PendingFiles&) = delete;
  ~PendingFiles() { discard(); }

  void add(File f) { files_.push_back(std::move(f)); }

  // Renames each into place in archive order (a later member of the same name wins, as it would
  // written one by one); the first that fails is answered and the rest removed.
  Expected<void, WorkspaceError> commit() {
    std::size_t at = 0;
    Expected<void, WorkspaceError> result;
    for (; at < files_.size(); ++at) {
      const File& f = files_[at];
      UniqueFd dir = parent_of(f);
      if (!dir || renameat(dir.get(), f.temporary.c_str(), dir.get(), f.leaf.c_str()) != 0) {
        result = unexpected(WorkspaceError{"writing " + f.shown + ": " + os_error_text(errno)});
        break;
      }
    }
    files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(at));
    discard();
    return result;
  }

  void discard() {
    for (const File& f : files_) {
      if (UniqueFd dir = parent_of(f); dir) unlinkat(dir.get(), f.temporary.c_str(), 0);
    }
    files_.clear();
  }

 private:
  UniqueFd parent_of(const File& f) const {
    if (f.parent.empty()) return UniqueFd(dup(root_.get()));
    return UniqueFd(open_beneath(root_.get(), f.parent));
  }

  const UniqueFd& root_;
  std::vector<File> files_;
};

std::string parent_of_parts(const std::vector<std::string>& parts) {
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i == 0 ? "" : "/") + parts[i];
  return parent;
}

Expected<std::vector<glob::WorkspaceGlob>, WorkspaceError> compiled_globs(const std::vector<std::string>& globs) {
  std::vector<glob::WorkspaceGlob> compiled;
  for (const std::string& g : globs) {
    auto c = glob::compile_workspace_glob(g);
    if (!c) return unexpected(WorkspaceError{"artifacts glob " + g + " does not compile: " + c.error()});
    compiled.push_back(std::move(*c));
  }
  return compiled;
}

// The globs are compiled before the reader is opened, so one that doesn't compile fails before a
// byte of the archive is read.
template <class OpenReader>
Expected<std::vector<WrittenFile>, WorkspaceError> extract_with(OpenReader open_reader,
                                                                const std::vector<std::string>& globs,
                                                                const std::filesystem::path& local_dir,
                                                                const WalkStop& stop) {
  auto globs_compiled = compiled_globs(globs);
  if (!globs_compiled) return unexpected(std::move(globs_compiled).error());
  const std::vector<glob::WorkspaceGlob>& compiled = *globs_compiled;
  Expected<archive::TarReader, std::string> reader = open_reader();
  if (!reader) return unexpected(WorkspaceError{"reading the returned archive: " + reader.error()});
  std::vector<WrittenFile> written;
  UniqueFd root;
  PendingFiles pending(root);
  // A failure of the archive's own keeps what came before it; an archive that stopped arriving
  // keeps nothing.
  auto failed = [&](WorkspaceError e) -> Expected<std::vector<WrittenFile>, WorkspaceError> {
    if (reader->source_failed()) {
      pending.discard();
    } else if (auto committed = pending.commit(); !committed) {
      return unexpected(std::move(committed).error());
    }
    return unexpected(std::move(e));
  };
  // Modes from the archive pass through the umask, as for any file this process creates.
  const mode_t umask_bits = process_umask();
  for (;;) {
    if (stop.requested()) return failed(WorkspaceError{std::string(kWalkStopped)});
    auto next = reader->next();
    if (!next) return failed(WorkspaceError{"reading the returned archive: " + next.error()});
    if (!*next) break;
    const archive::TarMember& m = **next;
    if (m.kind != archive::TarMember::Kind::Regular) continue;
    const std::string shown = json::utf8_lossy_prefix(m.path, SIZE_MAX);
    if (m.path_has_nul) return failed(WorkspaceError{nul_in_path(shown)});
    if (has_git_part(m.path) || !glob::workspace_globs_match(compiled, shown)) continue;
    // Written under the name it is reported by, so a name that isn't UTF-8 still names the file.
    auto parts = local_parts(shown);
    if (!parts) continue;
    if (!root) {
      root = UniqueFd(open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root) return failed(WorkspaceError{"writing " + shown + ": " + os_error_text(errno)});
    }
    auto done = write_member(*reader, m, root.get(), *parts, umask_bits);
    if (!done) {
      if (done.error().reading) return failed(WorkspaceError{"reading the returned archive: " + done.error().text});
      return failed(WorkspaceError{"writing " + shown + ": " + done.error().text});
    }
    pending.add({shown, parent_of_parts(*parts), std::move(*done), parts->back()});
    written.push_back({shown, m.size});
  }
  // Whatever follows the archive's end (writers pad to whole records) is read too: only a body
  // that arrived whole puts the files in place.
  if (auto rest = reader->drain(); !rest) return failed(WorkspaceError{"reading the returned archive: " + rest.error()});
  if (auto committed = pending.commit(); !committed) return unexpected(std::move(committed).error());
  return written;
}

}  // namespace

Expected<std::vector<WrittenFile>, WorkspaceError> FsWorkspace::extract_returned_archive(
    std::string_view archive_bytes, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
    const WalkStop& stop) const {
  return extract_with([archive_bytes] { return archive::TarReader::over(archive_bytes); }, globs, local_dir, stop);
}

Expected<std::vector<WrittenFile>, WorkspaceError> FsWorkspace::extract_arriving_archive(
    ArchivePull pull, const std::vector<std::string>& globs, const std::filesystem::path& local_dir,
    const WalkStop& stop) const {
  return extract_with([&pull] { return archive::TarReader::pulling(std::move(pull)); }, globs, local_dir, stop);
}

}  // namespace zz::edges
