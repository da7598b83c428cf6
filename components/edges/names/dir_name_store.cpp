/*
 * Keeps one name record per JSON file in a names directory, shared between processes. Every read
 * goes through `read_record_file`, which caps the size at 1 MiB, reports a missing file as none,
 * and reports a link, a non-regular file or unparsable text as "unreadable". Every write goes
 * through `replace_file`: it makes a fresh 0600 temporary file, writes and syncs it, renames it
 * over the record, then syncs the directory. Listing and release use `filed_records`, which skips
 * any file that cannot be read. Each public operation first checks `unavailable_`, which is set
 * when no state directory could be resolved, then validates the name before building a path.
 */
#include "components/edges/names/dir_name_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "components/core/prelude/name_record_text.hpp"
#include "components/edges/adapters/environment.hpp"
#include "components/edges/images/file_read.hpp"
#include "components/edges/images/project_files.hpp"
#include "platform/codec/text.hpp"

namespace zz::names {
namespace {

using codec::cat;

// A record is a few hundred bytes; a bigger file is not one, and reading it whole is refused.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 20;

// The errno is kept as the cause of the error `fs_error` builds.
struct OsError {
  int err;
};
std::string describe(const OsError& e) { return images::os_error_text(e.err); }
std::string debug_describe(const OsError& e) {
  return cat("Os { code: ", std::to_string(e.err), ", message: ", codec::quote(images::os_error_text(e.err)), " }");
}

// A write that accepts no bytes has no errno of its own.
constexpr int kWroteNothing = -1;

// `kWroteNothing` gets fixed text and no cause, because there is no errno to describe.
Error fs_error(std::string_view verb, const std::filesystem::path& path, int err) {
  if (err == kWroteNothing)
    return Error(ErrorKind::Precondition,
                 cat("could not ", verb, " name record ", images::display_path(path), ": failed to write whole buffer"));
  return Error(ErrorKind::Precondition,
               cat("could not ", verb, " name record ", images::display_path(path), ": ", images::os_error_text(err)))
      .with_source(OsError{err});
}

// A record file is refused without being deleted, so its name stays taken until someone acts on
// it.
Error unreadable(const std::filesystem::path& path) {
  return Error(ErrorKind::Precondition, cat("name record ", images::display_path(path),
                                            " is unreadable; the name stays taken until you inspect or delete that "
                                            "file"));
}

// The record in one file: none when there is no file; a link, a non-regular or oversized file, or
// text that is not a record, is unreadable.
Result<std::optional<NameRecord>> read_record_file(const std::filesystem::path& path) {
  auto text = images::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    const int err = text.error().err;
    if (err == ENOENT) return std::optional<NameRecord>{};
    // An errno of 0 is the reader's own refusal, such as a non-regular file or one over the limit.
    // `ELOOP` comes from refusing a final symlink. Both are reported as unreadable rather than as
    // a system error.
    if (err == 0 || err == ELOOP) return fail(unreadable(path));
    return fail(fs_error("read", path, err));
  }
  auto record = deserialize_name_record(*text);
  if (!record) return fail(unreadable(path));
  return std::optional<NameRecord>{std::move(*record)};
}

// The text after the last dot must be exactly "json" and the dot must not be first. So "web.json"
// passes, while ".json" and temporary files such as ".web.json.42-0.tmp" are skipped.
bool has_json_extension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  return dot != std::string::npos && dot != 0 && file_name.compare(dot + 1, std::string::npos, "json") == 0;
}

struct FiledRecord {
  std::filesystem::path path;
  NameRecord record;
};

// Every readable record file, sorted by the name it holds (directory order among equal names).
Result<std::vector<FiledRecord>> filed_records(const std::filesystem::path& dir) {
  std::vector<FiledRecord> out;
  std::error_code ec;
  // A missing names directory is an empty list. Only an error on opening the directory fails the
  // call.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(fs_error("list", dir, ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the scan, and the records gathered so far are returned.
    if (ec) break;
    const auto& path = it->path();
    if (!has_json_extension(path.filename().native())) continue;
    auto record = read_record_file(path);
    // A file that cannot be read, or that vanished, is skipped, so one bad file never fails the
    // listing.
    if (!record || !*record) continue;
    out.push_back({path, std::move(**record)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FiledRecord& a, const FiledRecord& b) { return a.record.name < b.record.name; });
  return out;
}

// Creates the missing directories of `dir`, each owner-only.
int make_private_dirs(const std::filesystem::path& dir) {
  // The path is built one part at a time: "/a/b" tries "/", then "/a", then "/a/b". A directory
  // that already exists keeps its mode, and the first failure other than `EEXIST` is returned as
  // errno.
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Owns one descriptor. `close` sets it to -1 so the destructor does not close it a second time.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting what close reports.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Loops over partial writes and retries on `EINTR`. A write that takes zero bytes stops the loop
// with `kWroteNothing` so it cannot spin.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWroteNothing;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A fresh name beside the record that `list` skips (its extension is "tmp").
std::filesystem::path temporary_path(const std::filesystem::path& dir, std::string_view name) {
  // The process id and a process-wide atomic counter make each name unique within this process.
  // For example, pid 42 gives ".web.json.42-0.tmp" and then ".web.json.42-1.tmp".
  static std::atomic<std::uint64_t> counter{0};
  return dir / cat(".", name, ".json.", std::to_string(::getpid()), "-", std::to_string(counter.fetch_add(1)), ".tmp");
}

// Writes `text` to a new owner-only file and renames it over `path`, then makes the rename durable.
int replace_file(const std::filesystem::path& dir, const std::filesystem::path& path, std::string_view name,
                 std::string_view text) {
  std::filesystem::path tmp;
  int fd = -1;
  // Up to 16 names are tried; only `EEXIST` moves on to the next name. If all 16 are taken,
  // `EEXIST` is returned.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporary_path(dir, name);
    // `O_EXCL` with `O_NOFOLLOW` guarantees a newly created file, never an existing file or a link
    // planted at that name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  Fd file(fd);
  int err = 0;
  // The mode given to open passes through the umask; the record holds a bearer token.
  if (::fchmod(file.get(), 0600) != 0) err = errno;
  if (err == 0) err = write_all(file.get(), text);
  if (err == 0) err = fsync_retrying(file.get());
  // The file is closed even after an earlier failure. A close error is kept only when no step
  // before it failed.
  const int close_err = file.close();
  if (err == 0) err = close_err;
  // The rename replaces any existing record in one step, so a reader sees either the old content
  // or the new content.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  // By this point the record is already in place. A failure here only reports that the rename may
  // not be durable yet.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno;
  return fsync_retrying(dir_fd.get());
}

}  // namespace

std::filesystem::path names_dir(const std::filesystem::path& state_dir) { return state_dir / "names"; }

std::filesystem::path name_record_path(const std::filesystem::path& dir, std::string_view name) {
  return adapters::join_owned_path(dir, cat(name, ".json"));
}

// When no state directory is found, the store is returned with an empty `dir_` and the reason
// saved, and every operation then fails with that reason.
DirNameStore DirNameStore::in_default_state_dir() {
  auto state = adapters::resolve_state_dir();
  if (!state) {
    DirNameStore store;
    store.unavailable_ = std::move(state.error().message);
    return store;
  }
  return at_state_dir(*state);
}

DirNameStore DirNameStore::at_state_dir(const std::filesystem::path& state_dir) {
  DirNameStore store;
  store.dir_ = names_dir(state_dir);
  return store;
}

Status DirNameStore::check_available() const {
  if (unavailable_) return fail(ErrorKind::Precondition, *unavailable_);
  return {};
}

Result<std::optional<NameRecord>> DirNameStore::read(std::string_view name) {
  ZZ_CHECK(check_available());
  // The name is validated before it becomes part of a path.
  ZZ_CHECK(check_vm_name(name));
  return read_record_file(name_record_path(dir_, name));
}

Status DirNameStore::create(const NameRecord& record) {
  ZZ_CHECK(check_available());
  ZZ_CHECK(check_vm_name(record.name));
  // The names directory and any missing parents are created owner-only before the temporary file
  // is made inside it.
  if (const int err = make_private_dirs(dir_)) return fail(fs_error("create", dir_, err));
  const auto path = name_record_path(dir_, record.name);
  if (const int err = replace_file(dir_, path, record.name, name_record_file_text(record)))
    return fail(fs_error("write", path, err));
  return {};
}

Result<bool> DirNameStore::remove(std::string_view name) {
  ZZ_CHECK(check_available());
  ZZ_CHECK(check_vm_name(name));
  const auto path = name_record_path(dir_, name);
  // The file is unlinked without being read, so whatever sits at that name is removed. `true`
  // means something was removed; `false` means nothing was there.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(fs_error("delete", path, errno));
}

Result<std::vector<NameRecord>> DirNameStore::list() {
  ZZ_CHECK(check_available());
  ZZ_ASSIGN(auto filed, filed_records(dir_));
  std::vector<NameRecord> out;
  out.reserve(filed.size());
  for (auto& f : filed) out.push_back(std::move(f.record));
  return out;
}

// An empty string stands for an unavailable store.
std::string DirNameStore::directory() const { return unavailable_ ? std::string() : images::display_path(dir_); }

// Removes every record filed for `zizorir_id` and returns their names in sorted order.
Result<std::vector<std::string>> DirNameStore::release_by_vm(std::string_view zizorir_id) {
  ZZ_CHECK(check_available());
  ZZ_ASSIGN(auto filed, filed_records(dir_));
  std::vector<std::string> removed;
  for (const auto& f : filed) {
    if (f.record.zizorir_id != zizorir_id) continue;
    // Another process may have filed the name for a different VM since the listing.
    auto again = read_record_file(f.path);
    // The record is read again just before the unlink. A record that is no longer this VM's is
    // kept, and so is one that has become unreadable or has vanished.
    if (!again || !*again || (*again)->zizorir_id != zizorir_id) continue;
    if (::unlink(f.path.c_str()) != 0) {
      // A file that is already gone was released elsewhere and is not counted.
      if (errno == ENOENT) continue;
      return fail(fs_error("delete", f.path, errno));
    }
    removed.push_back(f.record.name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace zz::names
