// The residency comparison: running versus suspended over the same hold, with the per-cycle cost
// and the break-even hold attached so that suspending never reads as free.
#include <string>

#include "bindings/py/cost/cost.hpp"

namespace zz::py {
namespace {

using cost::ResidencyComparison;

// Exact decimal text, so a ratio never reaches Python rounded to a float.
std::string comparison_ratio(const ResidencyComparison& c) { return cost::residency_ratio(c).to_string(); }
// per_cycle can fail; ZZ_TRY returns that error before any EstimatedUsd is built, and Python sees
// it as a raised exception.
Result<cost::EstimatedUsd> comparison_per_cycle(const ResidencyComparison& c) {
  return cost::EstimatedUsd(ZZ_TRY(cost::per_cycle(c)));
}
// Exact decimal seconds; it fails in exactly the cases where break_even_seconds fails.
Result<std::string> comparison_break_even(const ResidencyComparison& c) {
  return ZZ_TRY(cost::break_even_seconds(c)).to_string();
}
// Runs the same computation as break_even_seconds and only converts the result to the nearest
// double at the end.
Result<double> comparison_break_even_float(const ResidencyComparison& c) {
  return ZZ_TRY(cost::break_even_seconds(c)).to_f64();
}

// All five getters read stored fields; ratio, per_cycle and break-even are computed each time they
// are asked for.
ZZ_DEFINITION void define_comparison(ClassDef<ResidencyComparison>& c) {
  c.doc(
      "Running versus suspended for the same VM over the same wall time.\n"
      "\n"
      "Suspending is cheaper per hour held, but every cycle costs a snapshot write and read and\n"
      "storage is billed for a minimum retention; `per_cycle()` and `break_even_seconds()` are\n"
      "that counter-argument, and they travel with every comparison.");
  c.getter<&ResidencyComparison::size>("size", "The size class compared.");
  c.getter<&ResidencyComparison::hold>("hold", "The wall time both sides cover, as a projected `Duration`.");
  c.getter<&ResidencyComparison::cycles>("cycles", "The suspend/resume cycles priced on the suspended side.");
  c.getter<&ResidencyComparison::running>("running", "The report of the side left running.");
  c.getter<&ResidencyComparison::suspended>("suspended", "The report of the suspended side, its cycles included.");
  c.getter<&comparison_ratio>("ratio", "Running total divided by suspended total, as an exact decimal string.");
  c.method<&comparison_per_cycle>(
      "per_cycle($self)\n--\n\n"
      "The dollars of one suspend/resume cycle: a snapshot write plus a snapshot read.");
  c.method<&comparison_break_even>(
      "break_even_seconds($self)\n--\n\n"
      "The hold beyond which one cycle pays for itself, in seconds, as an exact decimal string.\n"
      "It depends on the size class and the rates only, not on this comparison's hold or cycles.");
  c.method<&comparison_break_even_float>(
      "break_even_seconds_float($self)\n--\n\n"
      "The break-even hold as the nearest float: seconds, never dollars.");
  // render() and __str__ call different functions, so their texts are not required to match.
  c.method<&cost::render_comparison>(
      "render($self)\n--\n\n"
      "The comparison as five lines: the hold, both totals, the ratio and the per-cycle cost.");
  c.str<&cost::comparison_text>();
}

}  // namespace

// Builds the Python type from define_comparison.
PyTypeObject* PyClass<ResidencyComparison>::make_type() { return class_type<ResidencyComparison>(define_comparison); }

}  // namespace zz::py
