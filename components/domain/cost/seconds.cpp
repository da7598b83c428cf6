#include "components/domain/cost/seconds.hpp"

#include <cmath>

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
  double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  double nanos = std::nearbyint((seconds - whole) * 1e9);
  if (nanos >= 1e9) {
    // A fraction that rounds to a whole second carries into the seconds.
    if (secs == UINT64_MAX) {
      return fail(ErrorKind::InvalidArg,
                  codec::cat(codec::debug_float(seconds),
                             " seconds is not a duration: it must be finite, non-negative and below 2^64"));
    }
    ++secs;
    nanos = 0;
  }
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
