/*
 * Reads the daemon's health document and polls it until the daemon reports bootstrap done.
 * get_health sends one GET without the agent token and parses the body with read_daemon_answer.
 * wait_until_bootstrapped repeats that probe, sleeping between tries, until a steady-clock
 * deadline.
 */
#include "components/app/session/health.hpp"

#include <chrono>

#include "components/app/session/daemon_answer.hpp"
#include "components/app/session/request_road.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/sleep.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {
// The normal spacing between probes. It is shortened only when less than this is left before the
// deadline.
constexpr TimeSpan kProbeInterval = TimeSpan::from_secs(2);
}  // namespace

json::Read<Health> read_health(std::string_view body) { return json::read_document<Health>(body); }

asio::awaitable<Result<Health>> get_health(DaemonSession session) {
  DaemonRequest request = without_agent_token(daemon_request_new("GET", std::string(kHealthPath)));
  auto sending = send_daemon_request(std::move(session), std::move(request));
  Result<DaemonResponse> answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  co_return read_daemon_answer<Health>(answer->body, "GET", kHealthPath);
}

asio::awaitable<Result<Health>> wait_until_bootstrapped(DaemonSession session, TimeSpan timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  // This is the span from now to the clock's maximum time point. Comparing the timeout against it
  // first keeps start + timeout from overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - start);
  const auto wait = timeout.to_chrono();
  // A deadline past the clock's range is as good as never.
  const auto deadline = wait >= room ? SteadyClock::time_point::max()
                                     : start + std::chrono::duration_cast<SteadyClock::duration>(wait);
  std::optional<std::string> last_error;
  for (;;) {
    auto probing = get_health(session);
    Result<Health> probe = co_await std::move(probing);
    // A good answer that is not yet bootstrapped leaves last_error as it was, so a timeout message
    // can still name a retryable failure from an earlier probe.
    if (probe) {
      if (probe->bootstrapped) co_return std::move(*probe);
    } else if (probe.error().kind != ErrorKind::Retryable) {
      co_return fail(std::move(probe).error());
    } else {
      last_error = probe.error().message;
    }
    const auto now = SteadyClock::now();
    // The deadline is checked only after a probe, so even a zero timeout gets one probe.
    if (now >= deadline) {
      std::string suffix = last_error ? codec::cat(" (last error: ", *last_error, ")") : std::string();
      co_return fail(ErrorKind::Timeout,
                     codec::cat("the daemon was not bootstrapped within ", timeout.secs, "s", suffix));
    }
    const auto left = TimeSpan::from_chrono(deadline - now);
    // Only whole seconds are compared. With 1.5 s left, 1 < 2, so the pause is 1.5 s; with 2.7 s
    // left, 2 is not < 2, so the pause is the full 2 s.
    const TimeSpan pause = (left.secs < kProbeInterval.secs) ? left : kProbeInterval;
    auto sleeping = rt::sleep(pause);
    co_await std::move(sleeping);
  }
}

}  // namespace zz::session
