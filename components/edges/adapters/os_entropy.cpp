/*
 * Fills the caller's buffer from the kernel's random pool with getrandom, retrying interrupted
 * calls and failing with Unexpected and the system's error text on any other error.
 */
#include "components/edges/adapters/os_entropy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zz::adapters {

Status OsEntropy::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Unexpected, std::string("the OS random pool is unavailable: ") + std::strerror(errno));
    }
    // A short read only advances the offset, and the loop asks again for the bytes still missing.
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace zz::adapters
