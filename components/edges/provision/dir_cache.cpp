/*
 * Holds the daemon binary and its verification record under state/ridivo/v<version>. `open_entry`
 * reaches the version directory through directory descriptors and requires that the "ridivo"
 * directory and the version directory are owned by the effective user and not writable by group or
 * others. `lock` holds an exclusive `flock` on the version directory's descriptor in `locked_`.
 * `discard` and `publish` work through that descriptor, so `lock` must come first. `read` uses the
 * locked descriptor when one is held and otherwise opens the directory just for that read.
 * `publish` writes a partial file, syncs it, reads it back and compares it, then renames it into
 * place.
 */
#include "components/edges/provision/dir_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/codec/text.hpp"

namespace zz::edges {
namespace {

// `O_NOFOLLOW` makes a final symlink fail with `ELOOP`, and `O_DIRECTORY` makes a non-directory
// fail with `ENOTDIR`.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// With final name "ridivo" and pid 42 the result is ".ridivo.partial-42", so each process has at
// most one partial per file.
std::string partial_name(std::string_view final_name) {
  return codec::cat(".", final_name, ".partial-", static_cast<std::int64_t>(::getpid()));
}

CacheFailure failed(CacheStep step, const std::filesystem::path& path, std::string reason) {
  return {step, path.string(), std::move(reason)};
}

// A directory of the cache: owned by this user and writable by nobody else, or not trusted. An
// empty descriptor when there is none.
CacheResult<UniqueFd> open_trusted_dir(int parent, const char* name, const std::filesystem::path& path) {
  UniqueFd fd(::openat(parent, name, kDirFlags));
  if (!fd) {
    // An empty descriptor means nothing is cached yet; it is not an error.
    if (errno == ENOENT) return UniqueFd();
    if (errno == ELOOP || errno == ENOTDIR) {
      return unexpected(failed(CacheStep::Read, path, "it is a symbolic link or not a directory, so the cache cannot be trusted"));
    }
    return unexpected(failed(CacheStep::Read, path, os_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(failed(CacheStep::Read, path, os_error()));
  // Ownership is compared with the effective uid, and any group or other write bit makes the
  // directory untrusted.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unexpected(failed(CacheStep::Read, path,
                             "it is not owned by this user or is writable by group or others, so the cache cannot be "
                             "trusted; make it yours and mode 0700"));
  }
  return fd;
}

// The whole file into storage from `allocate`, when it hands out the file's size and the file
// still has exactly that size; empty otherwise.
Bytes read_into_lent(int fd, std::size_t size, const BytesAllocator& allocate) {
  // Without an allocator, or when it cannot supply exactly `size` bytes, the result is empty and
  // the caller falls back to `read_up_to`.
  if (!allocate) return {};
  Bytes out = allocate(size);
  if (out.size() != size) return {};
  std::size_t filled = 0;
  // After `size` bytes, one more 1-byte read into `extra` checks whether the file grew. For size
  // 10: if that read returns 1, then `filled` is 11 and the result is empty; if it returns 0, the
  // read stops at 10 and succeeds.
  while (filled <= size) {
    unsigned char extra;
    unsigned char* at = filled < size ? out.mutable_data() + filled : &extra;
    const ssize_t n = ::read(fd, at, filled < size ? size - filled : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The file is rewound on every outcome, so the fallback read starts at offset 0.
  if (filled != size || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::lseek(fd, 0, SEEK_SET);
    return {};
  }
  return out;
}

// A file of the entry as it is: absent, a regular file read whole, or something never read.
CacheResult<CachedFile> read_entry_file(int dir, const char* name, const std::filesystem::path& path,
                                        const BytesAllocator& allocate = {}) {
  // `O_NONBLOCK` keeps a FIFO at that name from blocking the open. `O_NOFOLLOW` turns a link into
  // `ELOOP`, which is reported as NotRegular and never read.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return CachedFile{};
    if (errno == ELOOP) return CachedFile{CachedFile::State::NotRegular, {}};
    return unexpected(failed(CacheStep::Read, path, os_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(failed(CacheStep::Read, path, os_error()));
  if (!S_ISREG(st.st_mode)) return CachedFile{CachedFile::State::NotRegular, {}};
  // An empty file, or a lent read that failed, for example because the size changed after `fstat`,
  // is read by `read_up_to` without a bound.
  if (st.st_size > 0) {
    Bytes lent = read_into_lent(fd.get(), static_cast<std::size_t>(st.st_size), allocate);
    if (lent.size() != 0) return CachedFile{CachedFile::State::Regular, std::move(lent)};
  }
  auto bytes = read_up_to(fd.get(), UINT64_MAX);
  if (!bytes) return unexpected(failed(CacheStep::Read, path, bytes.error()));
  return CachedFile{CachedFile::State::Regular, std::move(bytes).value()};
}

// Removes a file or link of the entry; a missing one is fine.
bool remove_entry_file(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT; }

}  // namespace

// For version "3", `version_dir_` is "v3" and the entry lives at state/ridivo/v3.
DirRidivoCache::DirRidivoCache(std::filesystem::path state_dir, std::string version, BytesAllocator allocate)
    : state_dir_(std::move(state_dir)),
      version_dir_("v" + version),
      dir_(state_dir_ / "ridivo" / version_dir_),
      allocate_(std::move(allocate)) {}

CacheResult<UniqueFd> DirRidivoCache::open_entry(bool create) {
  if (create) {
    // Missing ancestors of the state directory are made owner-only too.
    std::filesystem::path at;
    // Every ancestor of the state directory is created owner-only; ones that already exist keep
    // their mode. Failures are reported against the version directory.
    for (const auto& part : state_dir_) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(failed(CacheStep::Create, dir_, os_error()));
    }
  }
  // The state directory is opened following links; the trust checks start at "ridivo" below it.
  UniqueFd state(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state) {
    // When not creating, a missing state directory simply means an empty cache.
    if (errno == ENOENT) return UniqueFd();
    return unexpected(failed(create ? CacheStep::Create : CacheStep::Read, state_dir_, os_error()));
  }
  if (create && ::mkdirat(state.get(), "ridivo", 0700) != 0 && errno != EEXIST) {
    return unexpected(failed(CacheStep::Create, dir_, os_error()));
  }
  auto ridivo = open_trusted_dir(state.get(), "ridivo", state_dir_ / "ridivo");
  if (!ridivo) return unexpected(std::move(ridivo).error());
  // A missing "ridivo" directory means nothing is cached.
  if (!*ridivo) return UniqueFd();
  if (create && ::mkdirat(ridivo->get(), version_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(failed(CacheStep::Create, dir_, os_error()));
  }
  return open_trusted_dir(ridivo->get(), version_dir_.c_str(), dir_);
}

CacheResult<CacheSnapshot> DirRidivoCache::read() {
  UniqueFd opened;
  // While the lock is held, reads go through the locked descriptor. Otherwise `opened` owns a
  // temporary descriptor that closes on return.
  int dir = locked_.get();
  if (!locked_) {
    auto entry = open_entry(false);
    if (!entry) return unexpected(std::move(entry).error());
    opened = std::move(entry).value();
    if (!opened) return CacheSnapshot{};
    dir = opened.get();
  }
  CacheSnapshot snapshot;
  auto binary = read_entry_file(dir, "ridivo", binary_path(), allocate_);
  if (!binary) return unexpected(std::move(binary).error());
  snapshot.binary = std::move(binary).value();
  // Without a binary the record is not looked at and stays default.
  if (snapshot.binary.state == CachedFile::State::Absent) return snapshot;
  auto record = read_entry_file(dir, "ridivo.verified.json", record_path());
  if (!record) return unexpected(std::move(record).error());
  snapshot.record = std::move(record).value();
  return snapshot;
}

CacheResult<void> DirRidivoCache::lock() {
  auto entry = open_entry(true);
  if (!entry) return unexpected(std::move(entry).error());
  // An empty descriptor here means the version directory could not be found just after it was
  // created.
  if (!*entry) return unexpected(failed(CacheStep::Create, dir_, "it vanished as it was created"));
  // Blocks until the exclusive lock is granted and retries on `EINTR`. The lock lasts as long as
  // `locked_` holds the descriptor.
  while (::flock(entry->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(failed(CacheStep::Create, dir_, codec::cat("could not lock it: ", os_error())));
  }
  locked_ = std::move(entry).value();
  return {};
}

CacheResult<void> DirRidivoCache::discard() {
  // The binary is removed before the record. A missing file counts as removed.
  if (!remove_entry_file(locked_.get(), "ridivo")) return unexpected(failed(CacheStep::Discard, binary_path(), os_error()));
  if (!remove_entry_file(locked_.get(), "ridivo.verified.json")) {
    return unexpected(failed(CacheStep::Discard, record_path(), os_error()));
  }
  return {};
}

CacheResult<void> DirRidivoCache::publish(std::string_view final_name, std::span<const unsigned char> bytes,
                                          bool executable, CacheStep write_step, CacheStep readback_step,
                                          CacheStep rename_step) {
  // `locked_` must already be held; `lock` provides it.
  const int dir = locked_.get();
  const std::string partial = partial_name(final_name);
  const std::filesystem::path final_path = dir_ / std::string(final_name);
  // The record's failures all name the record itself.
  const std::filesystem::path partial_path = write_step == CacheStep::Record ? final_path : dir_ / partial;
  // A stale partial of an earlier process with this id, or anything planted at its name, goes.
  remove_entry_file(dir, partial);
  // `O_RDWR` allows the read-back below. `O_EXCL` with `O_NOFOLLOW` ensures the partial is a newly
  // created file.
  UniqueFd fd(::openat(dir, partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(failed(write_step, partial_path, os_error()));
  // Every failure before the rename removes the partial through `drop`.
  const auto drop = [&](CacheStep step, const std::filesystem::path& path, std::string reason) {
    ::unlinkat(dir, partial.c_str(), 0);
    return unexpected(failed(step, path, std::move(reason)));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return drop(write_step, partial_path, written.error());
  if (::fsync(fd.get()) != 0) return drop(write_step, partial_path, os_error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return drop(readback_step, partial_path, os_error());
  // Asking for one byte more than was written makes any longer content show up as a size mismatch.
  auto back = read_up_to(fd.get(), static_cast<std::uint64_t>(bytes.size()) + 1);
  if (!back) return drop(readback_step, partial_path, back.error());
  if (back->size() != bytes.size() || std::memcmp(back->data(), bytes.data(), bytes.size()) != 0) {
    return drop(readback_step, partial_path, "it reads back differently from what was written");
  }
  // Only the binary is made executable.
  if (executable && ::fchmod(fd.get(), 0755) != 0) return unexpected(failed(CacheStep::Chmod, partial_path, os_error()));
  // The partial is closed before it is renamed.
  fd = UniqueFd();
  if (::renameat(dir, partial.c_str(), dir, std::string(final_name).c_str()) != 0) {
    // A failed rename of the record removes its partial. A failed rename of the binary leaves its
    // partial, and the next publish under this pid removes it first.
    if (rename_step == CacheStep::Record) return drop(rename_step, final_path, os_error());
    return unexpected(failed(rename_step, final_path, os_error()));
  }
  ::fsync(dir);
  return {};
}

CacheResult<void> DirRidivoCache::install_binary(std::span<const unsigned char> bytes) {
  // Read-back failures of the binary are reported as the Read step and rename failures as Install.
  return publish("ridivo", bytes, true, CacheStep::Write, CacheStep::Read, CacheStep::Install);
}

CacheResult<void> DirRidivoCache::install_record(std::string_view text) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Every step of the record reports as Record, so its failures are all reported the same way.
  return publish("ridivo.verified.json", bytes, false, CacheStep::Record, CacheStep::Record, CacheStep::Record);
}

}  // namespace zz::edges
