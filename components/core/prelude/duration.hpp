// Float seconds from callers, turned into time spans with every unsound value refused.
#pragma once

#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

namespace zz {

// Whole seconds and the nearest nanosecond of the fraction. Refuses negative, NaN, infinite and
// 2^64-or-more seconds with InvalidArg "{} seconds is not a duration: ...".
Result<TimeSpan> duration_of_secs_f64(double seconds);

}  // namespace zz
