#include "components/edges/adapters/system_adapters.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "components/edges/adapters/runtime_clock.hpp"

namespace zz::adapters {

std::shared_ptr<Clock> SystemAdapters::clock() { return std::make_shared<RuntimeClock>(); }

void SystemAdapters::warn(std::string_view message) { warn_line(message); }

void warn_line(std::string_view message) noexcept {
  try {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    // The stdio lock keeps the line whole against other writers through stderr; the write goes
    // straight to the descriptor so that it is one system call (and nothing stays buffered).
    flockfile(stderr);
    std::fflush(stderr);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed or broken standard error loses the line silently
      done += static_cast<std::size_t>(n);
    }
    funlockfile(stderr);
  } catch (...) {
    // Out of memory for the line: a warning is never worth a failure.
  }
}

}  // namespace zz::adapters
