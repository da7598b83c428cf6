#include "components/edges/provision/fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zz::edges {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error() { return std::strerror(errno); }

Expected<std::string, std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  constexpr std::size_t kChunk = 1 << 20;
  while (out.size() < limit) {
    const std::size_t had = out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - had));
    out.resize(had + want);
    const ssize_t n = ::read(fd, out.data() + had, want);
    if (n < 0) {
      out.resize(had);
      if (errno == EINTR) continue;
      return unexpected(os_error());
    }
    out.resize(had + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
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
