// The schedule on which a call is repeated after a failure worth repeating, and the loop that
// repeats it. What counts as worth repeating is the caller's to say.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/base/time_span.hpp"

namespace zz::retry {

struct RetryPolicy {
  TimeSpan first_delay;
  float growth_factor;  // applied in single precision, as the delays below depend on it
  TimeSpan delay_cap;
  std::uint32_t max_retries;
  bool jitter;
};

// 200 ms, doubling, capped at 20 s, at most 5 retries, with jitter, no total time limit.
inline constexpr RetryPolicy RETRY_POLICY{TimeSpan::from_millis(200), 2.0f, TimeSpan::from_secs(20), 5, true};

// A fraction uniform in [0, 1), drawn once per retry.
using JitterSource = std::function<double()>;

// A generator of its own, seeded from a per-thread source, so that no two calls share a sequence.
JitterSource fresh_jitter_source();

// The base delay after `base`: grown by the factor while below the cap (the multiplication done on
// seconds in single precision, rounded to whole nanoseconds), then limited to the cap.
TimeSpan grow_base_delay(TimeSpan base, float factor, TimeSpan cap);

// `base` plus `base` times `fraction`, computed on seconds in double precision, rounded to whole
// nanoseconds, saturating.
TimeSpan stretch_delay(TimeSpan base, double fraction);

class RetrySchedule {
 public:
  explicit RetrySchedule(RetryPolicy policy, JitterSource jitter = fresh_jitter_source())
      : policy_(policy), jitter_(std::move(jitter)) {}

  // The delay before the next retry, or none once the policy's retries are used up.
  std::optional<TimeSpan> next_delay();
  std::uint32_t retries_given() const { return given_; }

 private:
  RetryPolicy policy_;
  JitterSource jitter_;
  std::uint32_t given_ = 0;
  std::optional<TimeSpan> base_;  // the base delay of the last retry given
};

// What the retry loop waits with and draws its jitter from; tests replace both.
struct RetryHooks {
  std::function<boost::asio::awaitable<void>(TimeSpan)> sleep;
  std::function<JitterSource()> make_jitter;
};

// The runtime's timer and a fresh jitter generator per call.
RetryHooks system_retry_hooks();

// Runs `attempt` until `worth_repeating` says no to its outcome, sleeping the schedule's delay
// before each repetition; once the schedule is exhausted the last outcome is the result. `attempt`
// is called anew for every try (it rebuilds and re-signs its request).
template <class Outcome>
boost::asio::awaitable<Outcome> repeat_on_schedule(std::function<boost::asio::awaitable<Outcome>()> attempt,
                                                   bool (*worth_repeating)(const Outcome&), RetryPolicy policy,
                                                   RetryHooks hooks) {
  RetrySchedule schedule(policy, hooks.make_jitter());
  for (;;) {
    Outcome outcome = co_await attempt();
    if (!worth_repeating(outcome)) co_return outcome;
    std::optional<TimeSpan> delay = schedule.next_delay();
    if (!delay) co_return outcome;
    co_await hooks.sleep(*delay);
  }
}

}  // namespace zz::retry
