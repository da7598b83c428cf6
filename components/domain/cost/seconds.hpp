// Float seconds for the cost model's own entry points.
#pragma once

#include "components/core/prelude/duration.hpp"

namespace zz::cost {

// duration_of_secs_f64, whose refusal adds that a negative span would show as a credit.
Result<TimeSpan> duration_for_cost(double seconds);

}  // namespace zz::cost
