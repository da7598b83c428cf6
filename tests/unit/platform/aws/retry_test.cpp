/*
 * Checks the retry policy: the wait before each retry, computed by backoff from kStandardRetry,
 * the retry number and a jitter unit, and which HTTP statuses, service error codes and network
 * failures count as worth another attempt.
 */
#include "platform/aws/retry.hpp"

#include <gtest/gtest.h>

namespace zz::aws {
namespace {
using std::chrono::milliseconds;

// The table implies wait = min(cap, 1000 ms × 2^(retry−1) × unit). Retry 6 at 0.5 gives 32000 ×
// 0.5 = 16000, which is under the 20000 cap, while at 1.0 it is cut to 20000. Retry 60 must still
// come out at the cap.
TEST(Retry, BackoffDoublesUnderItsCapWithFullJitter) {
  // retry number, jitter unit, wait
  const std::tuple<int, double, milliseconds> cases[] = {
      {1, 0.0, milliseconds(0)},     {1, 0.5, milliseconds(500)},   {1, 0.999, milliseconds(999)},
      {2, 0.5, milliseconds(1000)},  {3, 0.5, milliseconds(2000)},  {5, 1.0, milliseconds(16000)},
      {6, 1.0, milliseconds(20000)}, {6, 0.5, milliseconds(16000)}, {60, 1.0, milliseconds(20000)},
  };
  for (const auto& [retry, unit, wait] : cases) {
    EXPECT_EQ(backoff(kStandardRetry, retry, unit), wait) << retry << " " << unit;
  }
}

TEST(Retry, OnlyWhatAnotherAttemptCanMend) {
  for (unsigned status : {429u, 500u, 502u, 503u, 504u}) EXPECT_TRUE(is_retryable_status(status)) << status;
  // 501 is refused while its neighbours 500 and 502 pass, so the check is a list of statuses, not
  // a 5xx range.
  for (unsigned status : {200u, 400u, 401u, 403u, 404u, 501u}) EXPECT_FALSE(is_retryable_status(status)) << status;
  for (const char* code : {"Throttling", "ThrottlingException", "SlowDown", "RequestTimeout", "IDPCommunicationError"}) {
    EXPECT_TRUE(is_retryable_error_code(code)) << code;
  }
  // An empty error code counts as not retryable.
  for (const char* code : {"AccessDenied", "ValidationError", "InvalidIdentityToken", "ExpiredTokenException", ""}) {
    EXPECT_FALSE(is_retryable_error_code(code)) << code;
  }
  EXPECT_TRUE(is_retryable_failure(net::net_error(net::NetErrorKind::Connect, "refused")));
  EXPECT_TRUE(is_retryable_failure(net::net_error(net::NetErrorKind::Timeout, "slow")));
  EXPECT_TRUE(is_retryable_failure(net::net_error(net::NetErrorKind::Io, "closed")));
  // TLS and URL failures would fail the same way on a second attempt, so they are not retried.
  EXPECT_FALSE(is_retryable_failure(net::net_error(net::NetErrorKind::Tls, "certificate")));
  EXPECT_FALSE(is_retryable_failure(net::net_error(net::NetErrorKind::InvalidUrl, "url")));
}

}  // namespace
}  // namespace zz::aws
