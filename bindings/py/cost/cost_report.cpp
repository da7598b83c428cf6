// Line items, cost reports and budget verdicts: what a run cost per phase and billing line, and
// how that total stands against a ceiling. Their `to_dict` is their JSON shape read back by the
// interpreter's JSON reader.
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/cost/cost.hpp"
#include "bindings/py/kit/json_loads.hpp"
#include "components/domain/cost/repr.hpp"
#include "components/domain/cost/report_json.hpp"
#include "components/domain/cost/report_text.hpp"

namespace zz::py {
namespace {

using cost::BudgetVerdict;
using cost::CostReport;
using cost::EstimatedUsd;
using cost::LineItem;

// ---- LineItem ----

const char* item_phase(const LineItem& i) { return cost::cost_phase_name(i.phase); }
// Returns None to Python when the item has no billing line, which matches an unpriced phase.
std::optional<const char*> item_line(const LineItem& i) {
  if (!i.line) return std::nullopt;
  return cost::billing_line_name(*i.line);
}
// Gives the exact decimal text; display_quantity below is the rounded version meant for people.
std::string item_quantity(const LineItem& i) { return i.quantity.to_string(); }
std::string item_display_quantity(const LineItem& i) { return cost::display_quantity(i.quantity); }
// The dict comes from the C++ JSON text parsed by Python's json module, so its keys and value
// types match report_to_json exactly: decimals as strings, seconds as floats. The module is looked
// up again on every call.
Ref item_to_dict(const LineItem& i) {
  Ref json = import_json();
  return json_loads_dict(json, cost::line_item_to_json(i));
}

// Every attribute is read-only. The class gets getters, to_dict, str and repr, but no constructor
// is registered here.
ZZ_DEFINITION void define_line_item(ClassDef<LineItem>& c) {
  c.doc(
      "One phase's one billing line: what was consumed, and what that costs.\n"
      "\n"
      "The quantity is an exact decimal string; the amount is an estimate or, for a phase with\n"
      "no published rate, unpriced (never a zero).");
  c.getter<&item_phase>("phase", "The lifecycle phase, such as \"running\".");
  c.getter<&item_line>("line", "The provider's billing line, such as \"vcpu\", or None for a phase without a rate.");
  c.getter<&item_quantity>("quantity", "The consumed quantity as an exact decimal string.");
  c.getter<&item_display_quantity>("display_quantity", "The quantity rounded to six places, trailing zeros removed.");
  c.getter<&LineItem::unit>("unit", "The unit of the quantity, such as \"vCPU-seconds\".");
  c.getter<&LineItem::amount>("amount", "The cost: an estimate, or unpriced.");
  // None when the line was not computed from a phase duration.
  c.getter<&LineItem::duration>("duration", "The phase duration the line was computed from, or None.");
  c.getter<&LineItem::note>("note", "How the line was computed; possibly empty.");
  c.method<&item_to_dict>(
      "to_dict($self)\n--\n\n"
      "The line as its JSON object, with decimals as strings and seconds as floats.");
  // str gives the line's text form, while repr gives the debugging form; they are separate
  // functions.
  c.str<&cost::line_item_text>();
  c.repr<&cost::line_item_repr>();
}

// ---- CostReport ----

std::vector<LineItem> items_where_priced(const CostReport& r, bool priced) {
  // Copies items in report order; the report itself is never changed.
  std::vector<LineItem> out;
  for (const LineItem& i : r.items) {
    // An item counts as priced when its amount holds an estimate. For example, an unpriced running
    // line has usd() == nullptr, so the left side is false: it is kept when priced is false and
    // skipped when priced is true.
    if ((i.amount.usd() != nullptr) == priced) out.push_back(i);
  }
  return out;
}
std::vector<LineItem> report_priced(const CostReport& r) { return items_where_priced(r, true); }
std::vector<LineItem> report_unpriced(const CostReport& r) { return items_where_priced(r, false); }
// Recomputed from the items on every access rather than stored, so it always matches the current
// item list.
cost::Total report_total(const CostReport& r) { return cost::total_of(r.items); }
bool report_complete(const CostReport& r) { return cost::complete(r); }
bool report_fully_measured(const CostReport& r) { return cost::fully_measured(r); }
// An unknown phase name returns the parse error instead of an empty list; a known phase with no
// items gives an empty list.
Result<std::vector<LineItem>> report_by_phase(const CostReport& r, std::string_view phase) {
  const cost::CostPhase p = ZZ_TRY(cost::parse_cost_phase(phase));
  return cost::items_of_phase(r, p);
}
// Same route as item_to_dict: the report's JSON text is read back through Python's json module.
Ref cost_report_report_to_dict(const CostReport& r) {
  Ref json = import_json();
  return json_loads_dict(json, cost::report_to_json(r));
}

ZZ_DEFINITION void define_cost_report(ClassDef<CostReport>& c) {
  c.doc(
      "Per-phase attribution for one sandbox, measured or projected.\n"
      "\n"
      "Its dollars are estimates from published rates, not the bill. A phase with no published\n"
      "rate is an unpriced line, which makes the total a lower bound rather than a zero.");
  c.getter<&CostReport::label>("label", "The caller's label, \"run\" or \"estimate\" by default.");
  c.getter<&CostReport::size>("size", "The size class priced.");
  // The copy the report was priced with, which can differ from RateTable.pinned().
  c.getter<&CostReport::rates>("rates", "A copy of the rate table the report was priced with.");
  c.getter<&CostReport::items>("items", "Every line item, in phase order.");
  c.getter<&report_priced>("priced", "The line items that carry an estimate.");
  c.getter<&report_unpriced>("unpriced", "The line items that have no published rate.");
  c.getter<&report_total>("total", "The total: exact, or a lower bound when a line is unpriced.");
  c.getter<&report_complete>("complete", "Whether every line is priced.");
  // A report with no duration on any line is not fully measured, even if nothing in it is
  // projected.
  c.getter<&report_fully_measured>("fully_measured",
                                   "Whether some line carries a duration and none of them is projected.");
  c.getter<&CostReport::staleness>("staleness", "The rate table's staleness warning on the report's day, or None.");
  c.method<&report_by_phase>(
      "by_phase($self, phase)\n--\n\n"
      "Copies of the line items of one phase (named exactly, such as \"running\"), in report order.");
  // Bound both as render() and as __str__ below, so str(report) and report.render() return the
  // same text.
  c.method<&cost::render_report>(
      "render($self)\n--\n\n"
      "The report as text, leading with what its dollars are.");
  c.method<&cost_report_report_to_dict>(
      "to_dict($self)\n--\n\n"
      "The report as its JSON object, with decimals as strings and seconds as floats.");
  c.str<&cost::render_report>();
  // The repr uses a separate function and does not contain the full rendered report.
  c.repr<&cost::cost_report_repr>();
}

// ---- BudgetVerdict ----

EstimatedUsd verdict_max_usd(const BudgetVerdict& v) { return EstimatedUsd(v.max_usd); }
// Maps the stored enum to its name, "warn" or "abort".
const char* verdict_on_breach(const BudgetVerdict& v) { return cost::on_breach_name(v.on_breach); }
// The floor covers priced lines only, so when is_lower_bound is true the real total may be higher.
EstimatedUsd verdict_floor(const BudgetVerdict& v) { return EstimatedUsd(v.floor); }
// basis() is computed by the verdict; its name tells an exact floor from a lower-bound floor.
const char* verdict_basis(const BudgetVerdict& v) { return cost::budget_basis_name(v.basis()); }
// Wraps the overage as dollars only when the verdict reports one; when the floor equals the
// ceiling or is below it, Python gets None.
std::optional<EstimatedUsd> verdict_overage(const BudgetVerdict& v) {
  if (auto o = v.overage()) return EstimatedUsd(*o);
  return std::nullopt;
}
// Parsed through Python's json module like the report and line-item dicts.
Ref verdict_to_dict(const BudgetVerdict& v) {
  Ref json = import_json();
  return json_loads_dict(json, cost::verdict_to_json(v));
}

// This class gets a repr but no __str__ registration, unlike CostReport.
ZZ_DEFINITION void define_budget_verdict(ClassDef<BudgetVerdict>& c) {
  c.doc(
      "A report's total judged against a budget: core's `Budget::check`, the verdict\n"
      "`kestrun cost --max-cost` renders.\n"
      "\n"
      "Only the priced floor is compared; when lines are unpriced the floor is a lower bound,\n"
      "so a verdict within the ceiling says so, and an overage is only the least it can be.");
  // Wrapped in EstimatedUsd so the ceiling reaches Python as an exact decimal and never as a
  // float.
  c.getter<&verdict_max_usd>("max_usd", "The ceiling as parsed, keeping the caller's scale.");
  c.getter<&verdict_on_breach>("on_breach", "The caller's judgement: \"warn\" or \"abort\".");
  c.getter<&verdict_floor>("floor", "The priced floor of the total.");
  c.getter<&BudgetVerdict::is_lower_bound>("is_lower_bound", "Whether the floor leaves unpriced lines out.");
  c.getter<&verdict_basis>("basis", "\"exact\" or \"lower-bound\".");
  c.getter<&BudgetVerdict::unpriced_phases>("unpriced_phases", "The phases without a price, sorted, without repeats.");
  c.getter<&BudgetVerdict::breached>("breached", "Whether the floor is over the ceiling (equal is within).");
  c.getter<&BudgetVerdict::aborts>("aborts", "Whether the breach refuses the report: breached under \"abort\".");
  c.getter<&verdict_overage>("overage", "How far the floor is over the ceiling, or None within it.");
  c.method<&cost::render_verdict>("render($self)\n--\n\nThe verdict as one line for a human.");
  c.method<&verdict_to_dict>("to_dict($self)\n--\n\nThe verdict as its JSON object.");
  c.repr<&cost::budget_verdict_repr>();
}

}  // namespace

// Each make_type builds the Python type by running its define_* function on a fresh class
// definition.
PyTypeObject* PyClass<LineItem>::make_type() { return class_type<LineItem>(define_line_item); }
PyTypeObject* PyClass<CostReport>::make_type() { return class_type<CostReport>(define_cost_report); }
PyTypeObject* PyClass<BudgetVerdict>::make_type() { return class_type<BudgetVerdict>(define_budget_verdict); }

}  // namespace zz::py
