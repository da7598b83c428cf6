#include "components/edges/adapters/system_adapters.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "components/edges/adapters/runtime_clock.hpp"

namespace zz::adapters {

std::shared_ptr<Clock> SystemAdapters::clock() { return std::make_shared<RuntimeClock>(); }

void SystemAdapters::warn(std::string_view message) { warn_line(message); }

namespace {

boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>> no_aws_services(Region region) {
  co_return fail(ErrorKind::Unexpected,
                 std::string("no S3 and STS client can be made here: these system adapters were built "
                             "without one, so the client of ") +
                     std::string(region_name(region)) + " cannot be handed out");
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>> SystemAdapters::aws_services(Region region) {
  if (!aws_services_) return no_aws_services(std::move(region));
  return aws_services_(std::move(region));
}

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
