// The cost model as Python sees it: eleven classes without constructors (their instances come from
// the module functions and from each other) and the six functions that make reports, verdicts and
// comparisons.
#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/core/prelude/calendar.hpp"
#include "components/domain/cost/budget.hpp"
#include "components/domain/cost/pricing.hpp"
#include "components/domain/cost/residency.hpp"

ZZ_PY_CLASS(zz::cost::Amount, "Amount");
ZZ_PY_CLASS(zz::cost::BudgetVerdict, "BudgetVerdict");
ZZ_PY_CLASS(zz::cost::CostReport, "CostReport");
ZZ_PY_CLASS(zz::cost::Duration, "Duration");
ZZ_PY_CLASS(zz::cost::EstimatedUsd, "EstimatedUsd");
ZZ_PY_CLASS(zz::cost::LineItem, "LineItem");
ZZ_PY_CLASS(zz::cost::RateTable, "RateTable");
ZZ_PY_CLASS(zz::cost::ResidencyComparison, "ResidencyComparison");
ZZ_PY_CLASS(zz::cost::SizeClass, "SizeClass");
ZZ_PY_CLASS(zz::cost::Total, "Total");
ZZ_PY_CLASS(zz::cost::Unpriced, "Unpriced");

namespace zz::py {

// Today's date in UTC (1970-01-01 when the clock cannot date today) for every staleness check and
// report made for a Python caller.
CalendarDate cost_today();

// The cost group: its classes, then its functions, in registration order.
void register_cost(Registrar& r);

}  // namespace zz::py
