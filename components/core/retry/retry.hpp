// The system's rule for repeating a call: only a Retryable failure is repeated, on the shared
// schedule. The control-plane calls and the S3 and STS calls all go through it.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"
#include "platform/retry/schedule.hpp"

namespace zz {

template <class T>
bool is_retryable_failure(const Result<T>& outcome) {
  return !outcome && outcome.error().kind == ErrorKind::Retryable;
}

// Runs `attempt` until it succeeds or fails with a kind other than Retryable, on RETRY_POLICY;
// once the schedule is exhausted the last failure is the result.
template <class T>
boost::asio::awaitable<Result<T>> run_with_retries(std::function<boost::asio::awaitable<Result<T>>()> attempt,
                                                   retry::RetryHooks hooks = retry::system_retry_hooks()) {
  return retry::repeat_on_schedule<Result<T>>(std::move(attempt), &is_retryable_failure<T>, retry::RETRY_POLICY,
                                              std::move(hooks));
}

}  // namespace zz
