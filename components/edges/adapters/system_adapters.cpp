#include "components/edges/adapters/system_adapters.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "components/edges/adapters/runtime_clock.hpp"
#include "components/edges/session/http_daemon_transport.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/environment.hpp"

namespace zz::adapters {

std::shared_ptr<Clock> SystemAdapters::clock() { return std::make_shared<RuntimeClock>(); }

void SystemAdapters::warn(std::string_view message) { warn_line(message); }

Result<std::shared_ptr<DaemonTransport>> SystemAdapters::daemon_transport(std::string endpoint, TimeSpan request_timeout) {
  // The daemon is reached through the service's endpoint proxy, so it is trusted as the service is;
  // no AWS profile is loaded for it, only the environment's bundle.
  auto tls = aws::tls_config(aws::Environment::process(), nullptr);
  auto built = session::HttpDaemonTransport::create(std::move(endpoint), request_timeout, std::move(tls));
  if (!built) return fail(std::move(built).error());
  return std::shared_ptr<DaemonTransport>(std::move(*built));
}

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
