// The small value classes of the cost model: dollars, unpriced reasons, amounts, durations and
// totals. Dollars leave only as exact strings or `EstimatedUsd` objects, never as floats.
#include <string>
#include <vector>

#include "bindings/py/cost/cost.hpp"
#include "components/domain/cost/repr.hpp"
#include "components/domain/cost/report_text.hpp"

namespace zz::py {
namespace {

using cost::Amount;
using cost::Duration;
using cost::EstimatedUsd;
using cost::Total;
using cost::Unpriced;

// ---- EstimatedUsd ----

std::string usd_display(const EstimatedUsd& u) { return cost::display_amount(u.amount()); }

// Only two getters, str and repr are bound, so none of the numeric protocol slots is filled.
ZZ_DEFINITION void define_usd(ClassDef<EstimatedUsd>& c) {
  c.doc(
      "Dollars derived from published rates. Not the bill.\n"
      "\n"
      "The figure is an exact decimal and stays one: there is no `__float__`, `__int__`,\n"
      "`__index__` or arithmetic, so `float(usd)` and `usd + usd` raise `TypeError` instead of\n"
      "quietly turning money into binary fractions. For arithmetic, write `Decimal(usd.amount)`.");
  // exact_text keeps full precision; display_amount is the only rounded form.
  c.getter<&EstimatedUsd::exact_text>("amount", "The exact figure as a decimal string, at full precision.");
  // The rounding rule depends on the size of the figure: for example, 0.0001234 keeps six places,
  // while 12.5 is shown with two.
  c.getter<&usd_display>("display_amount",
                         "The figure at display precision: six places below one dollar, else two.");
  c.str<&cost::estimated_usd_text>();
  c.repr<&cost::estimated_usd_repr>();
}

// ---- Unpriced ----

std::string unpriced_reason(const Unpriced& u) { return u.reason; }

// Unpriced carries only a reason; it has no numeric value that could be added up.
ZZ_DEFINITION void define_unpriced(ClassDef<Unpriced>& c) {
  c.doc(
      "A quantity we can measure but cannot price, because no rate is published.\n"
      "\n"
      "It is never summed as zero: a report holding one has a total that is only a lower bound.");
  // Returns a copy of the reason string.
  c.getter<&unpriced_reason>("reason", "Why there is no price.");
  c.str<&cost::unpriced_text>();
  c.repr<&cost::unpriced_repr>();
}

// ---- Amount ----

std::optional<EstimatedUsd> amount_usd(const Amount& a) {
  // Copies the estimate out when the amount holds one; otherwise returns None. amount_unpriced
  // does the reverse.
  if (const EstimatedUsd* u = a.usd()) return *u;
  return std::nullopt;
}
std::optional<Unpriced> amount_unpriced(const Amount& a) {
  if (const Unpriced* u = a.unpriced()) return *u;
  return std::nullopt;
}

// The kind string comes from Amount::kind, while usd and unpriced are produced by the
// optional-returning helpers above.
ZZ_DEFINITION void define_amount(ClassDef<Amount>& c) {
  c.doc(
      "What a line item's cost can be: an estimate, or unpriced.\n"
      "\n"
      "Exactly one of `usd` and `unpriced` is None; `kind` says which one is set.");
  c.getter<&Amount::kind>("kind", "\"estimated-usd\" or \"unpriced\".");
  c.getter<&amount_usd>("usd", "The estimate, or None when the amount is unpriced.");
  c.getter<&amount_unpriced>("unpriced", "Why there is no price, or None when the amount is an estimate.");
  c.str<&cost::amount_text>();
  c.repr<&cost::amount_repr>();
}

// ---- Duration ----

Result<Duration> duration_measured(double seconds) { return Duration::measured_secs(seconds); }
// Differs from measured only in the provenance it records; both factories return an error for the
// same rejected inputs.
Result<Duration> duration_projected(double seconds) { return Duration::projected_secs(seconds); }
// Converts the provenance enum to its name, "measured" or "projected".
const char* duration_provenance(const Duration& d) { return cost::provenance_name(d.provenance); }

// Python can only create durations through the measured and projected factories, since no
// constructor is bound.
ZZ_DEFINITION void define_duration(ClassDef<Duration>& c) {
  c.doc(
      "Seconds, plus how we know them.\n"
      "\n"
      "A duration is either measured by a clock or projected by a plan, and a report keeps\n"
      "that provenance on every line, so a timed run is never mistaken for an estimate.");
  c.static_method<&duration_measured>(
      "measured(seconds)\n--\n\n"
      "Seconds a clock measured. Negative, NaN, infinite or too large seconds are refused:\n"
      "a negative span would show as a credit on the report.");
  c.static_method<&duration_projected>(
      "projected(seconds)\n--\n\n"
      "Seconds a plan projects, refused on the same terms as `measured`.");
  c.getter<&Duration::seconds_f64>("seconds",
                              "Whole seconds plus nanoseconds as a float; seconds are the only figures "
                              "offered as floats.");
  c.getter<&duration_provenance>("provenance", "\"measured\" or \"projected\".");
  // True only for a measured span; a projected one gives False.
  c.getter<&Duration::is_measured>("is_measured", "Whether a clock measured the span.");
  c.str<&cost::duration_text>();
  c.repr<&cost::duration_repr>();
}

// ---- Total ----

EstimatedUsd total_floor(const Total& t) { return EstimatedUsd(t.floor); }

// Total has no factory here; Python gets one from CostReport.total.
ZZ_DEFINITION void define_total(ClassDef<Total>& c) {
  c.doc(
      "A report's total, which is a lower bound whenever anything is unpriced.\n"
      "\n"
      "The floor is the exact sum of the priced lines; an unpriced line adds its reason rather\n"
      "than a zero, so the floor never reads as the whole cost when it is not.");
  // Wraps the floor so that it reaches Python as an EstimatedUsd and never as a bare decimal or
  // float.
  c.getter<&total_floor>("floor", "The exact sum of the priced lines, as an `EstimatedUsd`.");
  c.getter<&Total::is_lower_bound>("is_lower_bound", "Whether any line is unpriced.");
  // The list follows report order and may contain repeated reasons, unlike a verdict's
  // unpriced_phases, which are sorted and deduplicated.
  c.getter<&Total::unpriced_reasons>("unpriced_reasons",
                                    "The reasons of the unpriced lines, in report order; empty when exact.");
  c.str<&cost::total_text>();
  c.repr<&cost::total_repr>();
}

}  // namespace

// Each make_type builds the Python type from its matching define_* function.
PyTypeObject* PyClass<EstimatedUsd>::make_type() { return class_type<EstimatedUsd>(define_usd); }
PyTypeObject* PyClass<Unpriced>::make_type() { return class_type<Unpriced>(define_unpriced); }
PyTypeObject* PyClass<Amount>::make_type() { return class_type<Amount>(define_amount); }
PyTypeObject* PyClass<Duration>::make_type() { return class_type<Duration>(define_duration); }
PyTypeObject* PyClass<Total>::make_type() { return class_type<Total>(define_total); }

}  // namespace zz::py
