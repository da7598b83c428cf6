/*
 * Wraps the shared float-to-span conversion for cost entry points and adds to its refusal message
 * why a negative span is not accepted.
 */
#include "components/domain/cost/seconds.hpp"

#include <utility>

namespace zz::cost {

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
