#include "components/domain/cost/seconds.hpp"

#include <cmath>
#include <cstdint>

#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

// The conversion's own failure, kept as the error's source.
struct SecondsConversionError {
  double seconds;
};
std::string describe(const SecondsConversionError& e) {
  if (std::isnan(e.seconds)) return "cannot convert float seconds to Duration: value is not finite";
  if (std::isinf(e.seconds)) return "cannot convert float seconds to Duration: value is either too big or NaN";
  if (e.seconds < 0) return "cannot convert float seconds to Duration: value is negative";
  return "cannot convert float seconds to Duration: value is either too big or NaN";
}
std::string debug_describe(const SecondsConversionError& e) {
  return codec::cat("TryFromFloatSecsError(", codec::debug_float(e.seconds), ")");
}

constexpr double kTwoPow64 = 18446744073709551616.0;

}  // namespace

Result<TimeSpan> duration_of_secs_f64(double seconds) {
  if (!(seconds >= 0) || !(seconds < kTwoPow64)) {  // NaN fails both comparisons
    return fail(Error(ErrorKind::InvalidArg,
                      codec::cat(codec::debug_float(seconds),
                                 " seconds is not a duration: it must be finite, non-negative and "
                                 "below 2^64"))
                    .with_source(SecondsConversionError{seconds}));
  }
  // Exact integer arithmetic on the float's mantissa: scaling the fraction by 1e9 in floating
  // point rounds once before the nanosecond is chosen and can land on the wrong side of a half.
  int exponent = 0;
  const double mantissa = std::frexp(seconds, &exponent);
  const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));  // exact, below 2^53
  const int shift = 53 - exponent;  // seconds = bits / 2^shift
  if (shift <= 0) return TimeSpan{bits << -shift, 0};  // a whole number below 2^64
  // Below 2^-31 s the value is under half a nanosecond.
  if (shift >= 84) return TimeSpan{0, 0};
  const std::uint64_t secs = shift >= 53 ? 0 : bits >> shift;
  using u128 = unsigned __int128;
  const u128 one = u128{1} << shift;
  const u128 scaled = (u128{bits} & (one - 1)) * 1000000000u;
  auto nanos = static_cast<std::uint64_t>(scaled >> shift);
  const u128 rest = scaled & (one - 1);
  const u128 half = one >> 1;
  if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;  // ties to even
  // A fraction that rounds to a whole second carries into the seconds (which are below 2^53 here).
  if (nanos == 1000000000u) return TimeSpan{secs + 1, 0};
  return TimeSpan{secs, static_cast<std::uint32_t>(nanos)};
}

Result<TimeSpan> duration_for_cost(double seconds) {
  auto span = duration_of_secs_f64(seconds);
  if (!span) {
    Error e = std::move(span).error();
    e.message += ", and a negative one would silently produce a credit on the report";
    return fail(std::move(e));
  }
  return span;
}

}  // namespace zz::cost
