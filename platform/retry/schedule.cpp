/*
 * Works out retry delays. Each schedule starts its base delay at the policy's first delay (limited
 * to the cap) and grows it by the factor until the cap. With jitter on, the delay is stretched by
 * a fraction from a generator owned by that schedule. The private helpers turn seconds into
 * saturating TimeSpans, and system_retry_hooks pairs the runtime's sleep with fresh jitter
 * sources.
 */
#include "platform/retry/schedule.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "platform/runtime/sleep.hpp"

namespace zz::retry {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Whole nanoseconds of a non-negative number of seconds, saturating.
TimeSpan span_of_secs(double secs) {
  // The negated test also sends NaN and negatives to zero.
  if (!(secs > 0)) return {};
  const double whole = std::floor(secs);
  if (whole >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return {std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint32_t>(kNanosPerSec - 1)};
  }
  auto s = static_cast<std::uint64_t>(whole);
  auto ns = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
  // Rounding can reach a full second: 2.9999999996 s gives {3, 0}.
  if (ns >= kNanosPerSec) {
    ++s;
    ns -= kNanosPerSec;
  }
  return {s, static_cast<std::uint32_t>(ns)};
}

TimeSpan saturating_add(TimeSpan a, TimeSpan b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
  std::uint64_t carry = nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  // Checked in two steps so that neither sum can wrap before it is compared.
  if (a.secs > max - b.secs || a.secs + b.secs > max - carry) {
    return {max, static_cast<std::uint32_t>(kNanosPerSec - 1)};
  }
  return {a.secs + b.secs + carry, static_cast<std::uint32_t>(nanos)};
}

// The per-thread source that seeds each schedule's generator.
std::mt19937_64& thread_seed_source() {
  // Seeded once per thread from four random_device draws.
  thread_local std::mt19937_64 source = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }();
  return source;
}

}  // namespace

JitterSource fresh_jitter_source() {
  // The shared_ptr keeps the generator alive in every copy of the returned function.
  auto generator = std::make_shared<std::mt19937_64>(thread_seed_source()());
  return [generator] {
    // The top 53 bits as a fraction: exactly representable, never 1.
    return static_cast<double>((*generator)() >> 11) * 0x1.0p-53;
  };
}

TimeSpan grow_base_delay(TimeSpan base, float factor, TimeSpan cap) {
  TimeSpan grown = base;
  // A base already at the cap is not multiplied again.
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
  // With max_retries 5, the sixth call returns none.
  if (given_ >= policy_.max_retries) return std::nullopt;
  base_ = base_ ? grow_base_delay(*base_, policy_.growth_factor, policy_.delay_cap)
                : (policy_.first_delay < policy_.delay_cap ? policy_.first_delay : policy_.delay_cap);
  ++given_;
  if (!policy_.jitter) return *base_;
  // The fraction is in [0, 1), so the delay falls in [base, 2·base).
  return stretch_delay(*base_, jitter_());
}

namespace {
boost::asio::awaitable<void> runtime_sleep(TimeSpan span) { co_await rt::sleep(span); }
}  // namespace

RetryHooks system_retry_hooks() { return RetryHooks{&runtime_sleep, &fresh_jitter_source}; }

}  // namespace zz::retry
