/*
 * Decides which HTTP answers, error codes and transport failures deserve another attempt, computes
 * the jittered exponential wait before each retry, and runs the loop that resends a request.
 * fetch_with_retries asks the HttpClient for an answer and judges it. Answers go to the caller's
 * predicate and failures go to is_retryable_failure. Between attempts it sleeps on the RetryClock,
 * whose jitter source also feeds backoff.
 */
#include "platform/aws/retry.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::aws {
namespace asio = boost::asio;

// The ceiling starts at base and doubles once for each retry after the first. It stops growing
// once it reaches cap, so large retry numbers cannot overflow. With kStandardRetry, retry 3 and
// unit 0.5, the ceiling goes 1000, 2000, 4000 and the wait is 2000 ms.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int retry, double unit) {
  double ceiling = static_cast<double>(policy.base.count());
  for (int i = 1; i < retry && ceiling < static_cast<double>(policy.cap.count()); ++i) ceiling *= 2;
  // The clamp keeps a unit outside [0, 1] from a replaced clock from making the wait negative or
  // beyond the ceiling.
  double wait = std::min(std::clamp(unit, 0.0, 1.0) * ceiling, static_cast<double>(policy.cap.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

bool is_retryable_status(unsigned status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool is_retryable_answer(const net::FullResponse& answer) { return is_retryable_status(answer.status); }

bool is_retryable_error_code(std::string_view code) {
  static constexpr std::array<std::string_view, 17> kCodes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException",
      "IDPCommunicationError"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool is_retryable_failure(const net::NetError& e) {
  switch (e.kind) {
    case net::NetErrorKind::Resolve:
    case net::NetErrorKind::Connect:
    case net::NetErrorKind::Timeout:
    case net::NetErrorKind::Io:
    case net::NetErrorKind::Protocol:
      return true;
    default:
      return false;
  }
}

RetryClock RetryClock::real() {
  RetryClock clock;
  // as_tuple turns a cancelled or failed timer into a returned error instead of an exception, and
  // that error is dropped, so the wait just ends.
  clock.wait = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  clock.unit = [] {
    // One engine per thread, seeded once, so concurrent retries never share generator state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
  return clock;
}

// Arguments are taken by value because the coroutine frame must keep them alive across each
// co_await. With max_attempts 3, the request is sent at most three times, with waits of backoff(1)
// and backoff(2) between sends. A max_attempts of 1 or less means exactly one send.
asio::awaitable<net::NetResult<net::FullResponse>> fetch_with_retries(
    net::HttpClient http, RetryClock clock, RetryPolicy policy, net::HttpRequest request, std::size_t body_cap,
    std::function<bool(const net::FullResponse&)> retry_answer) {
  for (int attempt = 1;; ++attempt) {
    auto answer = co_await http.fetch(request, body_cap);
    const bool again = answer ? retry_answer(*answer) : is_retryable_failure(answer.error());
    if (!again || attempt >= policy.max_attempts) co_return answer;
    co_await clock.wait(backoff(policy, attempt, clock.unit()));
  }
}

}  // namespace zz::aws
