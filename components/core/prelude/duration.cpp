/*
 * Converts caller float seconds to a TimeSpan. A refusal becomes an InvalidArg Error whose source
 * keeps the rejected double.
 */
#include "components/core/prelude/duration.hpp"

#include <cmath>

#include "platform/codec/text.hpp"

namespace zz {
namespace {

// The conversion's own failure, kept as the error's source.
struct SecondsConversionError {
  double seconds;
};
std::string describe(const SecondsConversionError& e) {
  // NaN is tested before the sign test, because a NaN compares false with zero. A finite,
  // non-negative value that is refused falls to the last case, for example 2^64.
  if (std::isnan(e.seconds)) return "cannot convert float seconds to Duration: value is not finite";
  if (std::isinf(e.seconds)) return "cannot convert float seconds to Duration: value is either too big or NaN";
  if (e.seconds < 0) return "cannot convert float seconds to Duration: value is negative";
  return "cannot convert float seconds to Duration: value is either too big or NaN";
}
std::string debug_describe(const SecondsConversionError& e) {
  return codec::cat("TryFromFloatSecsError(", codec::debug_float(e.seconds), ")");
}

}  // namespace

Result<TimeSpan> duration_of_secs_f64(double seconds) {
  if (auto span = TimeSpan::from_secs_f64(seconds)) return *span;
  // The message shows the value in its debug float form, while the source holds the raw double for
  // describe and debug_describe.
  return fail(Error(ErrorKind::InvalidArg,
                    codec::cat(codec::debug_float(seconds),
                               " seconds is not a duration: it must be finite, non-negative and below 2^64"))
                  .with_source(SecondsConversionError{seconds}));
}

}  // namespace zz
