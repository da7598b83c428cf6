// The one polling loop for the waits of the control plane (a VM's state, an image's deletion, and
// the waits to come): a step repeated on the client's clock until it gives an answer or a limit is
// reached.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/ports.hpp"
#include "platform/base/time_span.hpp"

namespace zz::control {

// When a poll gives up: after `attempts` steps, or once `timeout` has passed after a step (the
// time measured on the clock from the poll's start). `interval` is slept between steps, except
// that the first `fast_sleeps` sleeps last min(interval, `fast_interval`): a VM that is almost
// ready is noticed within a second.
struct PollLimit {
  std::optional<std::uint32_t> attempts = std::nullopt;
  std::optional<TimeSpan> timeout = std::nullopt;
  TimeSpan interval{};
  std::uint32_t fast_sleeps = 0;
  TimeSpan fast_interval{};
};

template <class T>
struct PollEnd {
  std::optional<T> answer;  // none when the limit was reached first
  TimeSpan elapsed;         // measured only with a timeout
};

// Runs `step` until it answers or the limit is reached. The clock is read at the start and after
// each step only when the limit has a timeout. `step` returns a coroutine that owns what it uses
// (a capturing lambda must not itself be the coroutine).
template <class T>
boost::asio::awaitable<PollEnd<T>> poll_until(std::shared_ptr<Clock> clock, PollLimit limit,
                                             std::function<boost::asio::awaitable<std::optional<T>>()> step) {
  const TimeSpan start = limit.timeout ? clock->elapsed() : TimeSpan{};
  std::uint32_t fast_left = limit.fast_sleeps;
  for (std::uint32_t steps = 1;; ++steps) {
    std::optional<T> answer = co_await step();
    if (answer) co_return PollEnd<T>{std::move(answer), {}};
    const TimeSpan elapsed = limit.timeout ? saturating_sub(clock->elapsed(), start) : TimeSpan{};
    if ((limit.attempts && steps >= *limit.attempts) || (limit.timeout && elapsed >= *limit.timeout)) {
      co_return PollEnd<T>{std::nullopt, elapsed};
    }
    if (fast_left > 0) {
      --fast_left;
      co_await clock->sleep(std::min(limit.interval, limit.fast_interval));
    } else {
      co_await clock->sleep(limit.interval);
    }
  }
}

}  // namespace zz::control
