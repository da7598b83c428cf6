// A non-negative span of time: whole seconds and nanoseconds below one second.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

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

}  // namespace zz
