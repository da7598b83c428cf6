/*
 * Reads build-context files without following symlinks, and can refuse a file that changes while
 * it is read. read_regular_file reads a whole file at once up to a byte limit; the walk uses it in
 * AtCollection mode and for the ignore file. open_context_file opens a file for packing and
 * returns a reader that fails if the file's length differs from the size listed during the walk.
 * Descriptor closes each opened file on every path.
 */
#include "components/edges/images/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "components/edges/images/project_files.hpp"
#include "platform/codec/text.hpp"

namespace zz::images {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The false marks a system error, not a passed limit.
FileReadFailure os_failure(int err) { return {err, os_error_text(err), false}; }

Error read_failure(const std::filesystem::path& path, std::string_view why) {
  return invalid_arg_error(codec::cat("could not read ", display_path(path), ": ", why));
}

int open_regular(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink in the last component, and O_NONBLOCK keeps the open from
  // blocking on a FIFO put in place of a file. The fstat that follows then refuses anything that
  // is not a regular file.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Expected<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  Descriptor fd(open_regular(path));
  if (fd.get() < 0) return unexpected(os_failure(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(FileReadFailure{0, "it is no longer a regular file (it changed while the context was read)", false});
  }
  // Read straight into the result at the size fstat gave, then on through a small buffer should the
  // file have grown since; the limit counts the bytes actually read.
  std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)), '\0');
  std::size_t got = 0;
  char more[4096];
  for (;;) {
    const bool into_data = got < data.size();
    const ssize_t n = into_data ? ::read(fd.get(), data.data() + got, data.size() - got)
                                : ::read(fd.get(), more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_failure(errno));
    }
    if (n == 0) break;
    if (!into_data) {
      if (got + static_cast<std::uint64_t>(n) > limit) return unexpected(FileReadFailure{0, "", true});
      data.append(more, static_cast<std::size_t>(n));
    }
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<ContentReader> open_context_file(const std::filesystem::path& path, std::uint64_t size) {
  // Shared so that every copy of the returned reader uses the one descriptor, which closes when
  // the last copy goes.
  auto fd = std::make_shared<Descriptor>(open_regular(path));
  if (fd->get() < 0) return fail(read_failure(path, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(read_failure(path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) {
    return fail(read_failure(path, "it is no longer a regular file (it changed while the context was read)"));
  }
  // The size went into the image's name before the first byte was read, so a file that grows or
  // shrinks meanwhile is refused rather than packed torn.
  auto changed = [path, size](std::uint64_t got) {
    return read_failure(path, codec::cat("it changed while the build context was packed (", got, " bytes where ", size,
                                         " were listed); run again once it is settled"));
  };
  return ContentReader([fd, path, size, changed, got = std::uint64_t{0}](char* buffer,
                                                                          std::size_t capacity) mutable -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, capacity);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(read_failure(path, os_error_text(errno)));
      }
      got += static_cast<std::uint64_t>(n);
      // got counts bytes across all calls. Example with size 100: reads totalling 100 and then a 0
      // succeed, while a 0 at 90, or a total of 101, fails as changed.
      if (got > size || (n == 0 && got != size)) return fail(changed(got));
      return static_cast<std::size_t>(n);
    }
  });
}

}  // namespace zz::images
