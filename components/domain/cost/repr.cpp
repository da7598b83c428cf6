/*
 * Builds Python-style repr strings by joining a class name with a few chosen fields. Text values
 * go through codec::quote and flags through the local helper. complete, fully_measured and
 * is_lower_bound are computed from the value at call time, not read from storage.
 */
#include "components/domain/cost/repr.hpp"

#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

// Lowercase true and false, the form the header's examples show.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string duration_repr(const Duration& d) {
  return codec::cat("Duration(seconds=", codec::plain_float(d.seconds_f64()),
                    ", provenance=", codec::quote(provenance_name(d.provenance)), ")");
}

std::string line_item_repr(const LineItem& item) {
  // Only the kind of the amount is shown, never its dollars or quantity, so items with different
  // amounts can print alike.
  return codec::cat("LineItem(phase=", codec::quote(cost_phase_name(item.phase)), ", unit=", codec::quote(item.unit),
                    ", amount=", codec::quote(item.amount.kind()), ")");
}

std::string unpriced_repr(const Unpriced& u) { return codec::cat("Unpriced(reason=", codec::quote(u.reason), ")"); }

std::string rate_table_repr(const RateTable& t) {
  return codec::cat("RateTable(region=", codec::quote(region_name(t.region())),
                    ", retrieved=", codec::quote(calendar_date_text(t.retrieved())), ")");
}

// The baseline alone identifies the class, because from_baseline_mib maps each baseline to exactly
// one class.
std::string size_class_repr(const SizeClass& s) { return codec::cat("SizeClass(baseline_mib=", s.baseline_mib(), ")"); }

std::string cost_report_repr(const CostReport& r) {
  return codec::cat("CostReport(label=", codec::quote(r.label), ", complete=", flag(complete(r)),
                    ", fully_measured=", flag(fully_measured(r)), ")");
}

std::string estimated_usd_repr(const EstimatedUsd& usd) {
  return codec::cat("EstimatedUsd(amount=", codec::quote(usd.exact_text()), ")");
}

std::string budget_verdict_repr(const BudgetVerdict& v) {
  return codec::cat("BudgetVerdict(basis=", codec::quote(budget_basis_name(v.basis())), ", breached=", flag(v.breached()),
                    ", aborts=", flag(v.aborts()), ")");
}

std::string total_repr(const Total& t) {
  return codec::cat("Total(floor=", codec::quote(t.floor.to_string()), ", is_lower_bound=", flag(t.is_lower_bound()),
                    ")");
}

std::string amount_repr(const Amount& a) { return codec::cat("Amount(kind=", codec::quote(a.kind()), ")"); }

}  // namespace zz::cost
