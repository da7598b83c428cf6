/*
 * Whole-descriptor reads and writes, each looping over the system call until done, retrying EINTR
 * and turning any other failure into the text of errno.
 */
#include "components/edges/provision/fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zz::edges {

std::string os_error() { return std::strerror(errno); }

Expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit) {
  struct stat st {};
  // A pipe or other non-regular file starts with a 1 MiB buffer. A regular file's size plus one
  // lets a whole-file read reach end of file without growing: a 100-byte file gets 101 bytes,
  // reads 100, then reads 0.
  std::uint64_t step = 1 << 20;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) step = static_cast<std::uint64_t>(st.st_size) + 1;
  std::string out(static_cast<std::size_t>(std::min(step, limit)), '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    // When the buffer is full, it doubles, but never past `limit`.
    if (filled == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * out.size())));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

Expected<void, std::string> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zz::edges
