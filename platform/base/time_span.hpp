// A non-negative span of time: whole seconds and nanoseconds below one second.
#pragma once

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace zz {

struct TimeSpan {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr TimeSpan from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr TimeSpan from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr TimeSpan from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  // The longest span: 2^64 - 1 seconds and 999999999 nanoseconds.
  static constexpr TimeSpan max() { return {std::numeric_limits<std::uint64_t>::max(), 999'999'999}; }
  // Whole seconds and the nearest nanosecond of the float's exact value (ties to even); none for a
  // negative, NaN, infinite or 2^64-or-more number of seconds.
  static std::optional<TimeSpan> from_secs_f64(double seconds) {
    if (!(seconds >= 0) || !(seconds < 18446744073709551616.0)) return std::nullopt;  // NaN fails both
    // Exact integer arithmetic on the mantissa: scaling the fraction by 1e9 in floating point
    // rounds once before the nanosecond is chosen and can land on the wrong side of a half.
    int exponent = 0;
    const double mantissa = std::frexp(seconds, &exponent);
    const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));  // exact, below 2^53
    const int shift = 53 - exponent;                                           // seconds = bits / 2^shift
    if (shift <= 0) return TimeSpan{bits << -shift, 0};                        // a whole number below 2^64
    if (shift >= 84) return TimeSpan{0, 0};  // below 2^-31 s: under half a nanosecond
    const std::uint64_t secs = shift >= 53 ? 0 : bits >> shift;
    using u128 = unsigned __int128;
    const u128 one = u128{1} << shift;
    const u128 scaled = (u128{bits} & (one - 1)) * 1'000'000'000u;
    auto nanos = static_cast<std::uint64_t>(scaled >> shift);
    const u128 rest = scaled & (one - 1);
    const u128 half = one >> 1;
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    // A fraction that rounds to a whole second carries into the seconds (below 2^53 here).
    if (nanos == 1'000'000'000u) return TimeSpan{secs + 1, 0};
    return TimeSpan{secs, static_cast<std::uint32_t>(nanos)};
  }
  static TimeSpan from_chrono(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? TimeSpan{} : from_nanos(static_cast<std::uint64_t>(d.count()));
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

  // The span as std::chrono nanoseconds, saturating at the largest representable count.
  std::chrono::nanoseconds to_chrono() const {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (secs > static_cast<std::uint64_t>(max / 1'000'000'000) - 1) return std::chrono::nanoseconds(max);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
  }

  friend constexpr auto operator<=>(const TimeSpan&, const TimeSpan&) = default;
};

// `a` plus `b`, or TimeSpan::max() when the sum does not fit.
constexpr TimeSpan saturating_add(TimeSpan a, TimeSpan b) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
  const std::uint64_t carry = nanos / 1'000'000'000;
  if (a.secs > top - b.secs || a.secs + b.secs > top - carry) return TimeSpan::max();
  return {a.secs + b.secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

// `later` minus `earlier`, or zero when `later` is not after `earlier`.
constexpr TimeSpan saturating_sub(TimeSpan later, TimeSpan earlier) {
  if (later <= earlier) return {};
  if (later.nanos >= earlier.nanos) return {later.secs - earlier.secs, later.nanos - earlier.nanos};
  return {later.secs - earlier.secs - 1, later.nanos + 1'000'000'000 - earlier.nanos};
}

}  // namespace zz
