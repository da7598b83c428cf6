// How the credential sources retry their own HTTP calls, as the standard retry mode of the AWS SDKs
// does: a few attempts, only for what another attempt can mend (throttling, service faults, a
// request that did not complete), with capped exponential backoff and full jitter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/net/http_client.hpp"

namespace zz::aws {

struct RetryPolicy {
  int max_attempts;
  std::chrono::milliseconds base;  // the first retry waits up to this long
  std::chrono::milliseconds cap;   // no wait is longer
};

// The standard mode: 3 attempts; waits of up to 1 s, then 2 s, never more than 20 s.
inline constexpr RetryPolicy kStandardRetry{3, std::chrono::seconds(1), std::chrono::seconds(20)};

// The wait before retry number `retry` (1 for the first) with `unit` drawn from [0, 1):
// min(unit × base × 2^(retry-1), cap).
std::chrono::milliseconds backoff(const RetryPolicy& policy, int retry, double unit);

// 429 and the service faults that pass: 500, 502, 503, 504.
bool is_retryable_status(unsigned status);
// An answer whose status is_retryable_status accepts.
bool is_retryable_answer(const net::FullResponse& answer);
// The throttling and transient error codes of the standard mode.
bool is_retryable_error_code(std::string_view code);
// A request that did not complete: no name, no connection, a timeout, a broken or garbled answer.
// A refused certificate or a request that cannot be formed does not mend by itself.
bool is_retryable_failure(const net::NetError& e);

// How retries wait and draw their jitter; tests replace both so that they do not sleep.
struct RetryClock {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  std::function<double()> unit;
  static RetryClock real();
};

// Sends copies of `request` under the policy: an answer for which `retry_answer` is true, or a
// failure that is_retryable_failure accepts, is tried again after its backoff while attempts
// remain. Returns the last answer or failure.
boost::asio::awaitable<net::NetResult<net::FullResponse>> fetch_with_retries(
    net::HttpClient http, RetryClock clock, RetryPolicy policy, net::HttpRequest request, std::size_t body_cap,
    std::function<bool(const net::FullResponse&)> retry_answer);

}  // namespace zz::aws
