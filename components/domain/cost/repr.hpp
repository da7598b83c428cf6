// The debugging texts (Python reprs) of the cost model's values: the class name and its telling
// fields, texts in double quotes with backslash escapes, flags as true or false.
#pragma once

#include <string>

#include "components/domain/cost/budget.hpp"
#include "components/domain/cost/pricing.hpp"

namespace zz::cost {

std::string duration_repr(const Duration& d);              // Duration(seconds=3600, provenance="projected")
std::string line_item_repr(const LineItem& item);          // LineItem(phase="running", unit="GB-seconds", amount="estimated-usd")
std::string unpriced_repr(const Unpriced& u);              // Unpriced(reason="...")
std::string rate_table_repr(const RateTable& t);           // RateTable(region="us-east-1", retrieved="2026-08-07")
std::string size_class_repr(const SizeClass& s);           // SizeClass(baseline_mib=2048)
std::string cost_report_repr(const CostReport& r);         // CostReport(label="run", complete=true, fully_measured=false)
std::string estimated_usd_repr(const EstimatedUsd& usd);   // EstimatedUsd(amount="0.1261000800")
std::string budget_verdict_repr(const BudgetVerdict& v);   // BudgetVerdict(basis="exact", breached=false, aborts=false)
std::string total_repr(const Total& t);                    // Total(floor="0.1261000800", is_lower_bound=false)
std::string amount_repr(const Amount& a);                  // Amount(kind="unpriced")

}  // namespace zz::cost
