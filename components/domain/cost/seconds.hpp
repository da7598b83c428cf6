// Float seconds from callers, turned into time spans with every unsound value refused.
#pragma once

#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

namespace zz::cost {

// Whole seconds and the nearest nanosecond of the fraction. Refuses negative, NaN, infinite and
// 2^64-or-more seconds with InvalidArg "{} seconds is not a duration: ...".
Result<TimeSpan> duration_of_secs_f64(double seconds);

// The same conversion for the cost model's own entry points; its refusal adds that a negative
// span would show as a credit.
Result<TimeSpan> duration_for_cost(double seconds);

}  // namespace zz::cost
