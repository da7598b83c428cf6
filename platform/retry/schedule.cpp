#include "platform/retry/schedule.hpp"

#include <memory>
#include <random>

#include "platform/runtime/sleep.hpp"

namespace zz::retry {
namespace {

// Whole nanoseconds of a number of seconds: zero when not positive, saturating when too large.
TimeSpan span_of_secs(double secs) {
  if (!(secs > 0)) return {};
  return TimeSpan::from_secs_f64(secs).value_or(TimeSpan::max());
}

// One generator per thread, seeded once from the OS: a schedule draws from the generator of
// whichever thread asks for a delay, so no call builds and seeds one of its own (a Mersenne twister
// is 2.5 KB of state, and its seeding costs more than the rest of an attempt's bookkeeping).
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }();
  return generator;
}

double draw_fraction() {
  // The top 53 bits as a fraction: exactly representable, never 1.
  return static_cast<double>(thread_generator()() >> 11) * 0x1.0p-53;
}

}  // namespace

JitterSource fresh_jitter_source() { return &draw_fraction; }

TimeSpan grow_base_delay(TimeSpan base, float factor, TimeSpan cap) {
  TimeSpan grown = base;
  if (base < cap) {
    const float secs = static_cast<float>(base.secs) + static_cast<float>(base.nanos) / 1e9f;
    grown = span_of_secs(static_cast<double>(secs * factor));
  }
  return grown < cap ? grown : cap;
}

TimeSpan stretch_delay(TimeSpan base, double fraction) {
  const double extra_secs = base.as_secs_f64() * fraction;
  return saturating_add(base, span_of_secs(extra_secs));
}

std::optional<TimeSpan> RetrySchedule::next_delay() {
  if (given_ >= policy_.max_retries) return std::nullopt;
  base_ = base_ ? grow_base_delay(*base_, policy_.growth_factor, policy_.delay_cap)
                : (policy_.first_delay < policy_.delay_cap ? policy_.first_delay : policy_.delay_cap);
  ++given_;
  if (!policy_.jitter) return *base_;
  return stretch_delay(*base_, jitter_());
}

namespace {
boost::asio::awaitable<void> runtime_sleep(TimeSpan span) { co_await rt::sleep(span); }
}  // namespace

RetryHooks system_retry_hooks() { return RetryHooks{&runtime_sleep, &fresh_jitter_source}; }

}  // namespace zz::retry
