// The cost group's module functions, the only way to make reports, verdicts and comparisons, and
// its registration.
#include <optional>
#include <string>

#include "bindings/py/cost/cost.hpp"
#include "bindings/py/kit/dict.hpp"
#include "components/domain/cost/surface.hpp"
#include "components/wiring/system/today.hpp"

namespace zz::py {
namespace {

using cost::CostReport;
using cost::Duration;
using cost::RateTable;
using cost::SizeClass;

// Uses `RateTable::pinned()` when the caller passed None; a table the caller did pass is moved out
// of the optional and used as it is.
RateTable rates_or_pinned(std::optional<RateTable> rates) {
  return rates ? std::move(*rates) : RateTable::pinned();
}

// Copies each keyword into `RunReportArgs`, applies the one default, and calls `cost::run_report`
// with today's date. It returns that Result, so a rejected input reaches Python as an error.
Result<CostReport> run_report(SizeClass size, std::optional<Duration> running, std::optional<Duration> suspended,
                              std::optional<Duration> image_build, std::optional<double> image_gb,
                              std::optional<Duration> image_retained, Defaulted<std::uint32_t> suspend_resume_cycles,
                              std::optional<double> snapshot_gb, std::optional<bool> launched,
                              std::optional<std::string> label, std::optional<RateTable> rates) {
  // Fields are assigned one by one from optionals, so an absent figure stays absent rather than
  // turning into zero.
  cost::RunReportArgs args;
  args.running = running;
  args.suspended = suspended;
  args.image_build = image_build;
  args.image_gb = image_gb;
  args.image_retained = image_retained;
  // An unset `Defaulted` count becomes 0 cycles.
  args.suspend_resume_cycles = suspend_resume_cycles.value_or(0);
  args.snapshot_gb = snapshot_gb;
  args.launched = launched;
  args.label = std::move(label);
  // `cost_today()` is read on each call, so a long-lived process is judged against the current
  // date rather than the date it started.
  return cost::run_report(size, args, rates_or_pinned(std::move(rates)), cost_today());
}

// The projection counterpart of `run_report`. It takes plain seconds instead of `Duration` objects
// and has no image-build input at all.
Result<CostReport> estimate_run(SizeClass size, double running_seconds, double suspended_seconds,
                                std::optional<double> image_gb, std::optional<double> image_retained_seconds,
                                Defaulted<std::uint32_t> suspend_resume_cycles, std::optional<double> snapshot_gb,
                                std::optional<bool> launched, std::optional<std::string> label,
                                std::optional<RateTable> rates) {
  cost::EstimateArgs args;
  args.running_seconds = running_seconds;
  args.suspended_seconds = suspended_seconds;
  args.image_gb = image_gb;
  args.image_retained_seconds = image_retained_seconds;
  args.suspend_resume_cycles = suspend_resume_cycles.value_or(0);
  args.snapshot_gb = snapshot_gb;
  args.launched = launched;
  args.label = std::move(label);
  return cost::estimate_run(size, args, rates_or_pinned(std::move(rates)), cost_today());
}

// Wraps `compare_residency_secs`. Here an unset `cycles` becomes 1, not the 0 that both report
// functions use.
Result<cost::ResidencyComparison> compare_residency(SizeClass size, double hold_seconds,
                                                    Defaulted<std::uint32_t> cycles, std::optional<RateTable> rates) {
  return cost::compare_residency_secs(size, hold_seconds, cycles.value_or(1), rates_or_pinned(std::move(rates)),
                                      cost_today());
}

// `Borrow` gives the report held inside its Python object. `max_usd` and `on_breach` go through as
// text, and `budget_check`'s Result carries any rejection back.
Result<cost::BudgetVerdict> check_budget(Borrow<CostReport> report, std::string_view max_usd,
                                         std::string_view on_breach) {
  return cost::budget_check(*report, max_usd, on_breach);
}

// Turns a fixed array of C strings into a Python list: each pointer becomes a `std::string`,
// `to_py` converts the vector, and `Ref::steal` adopts the new object.
template <std::size_t N>
Ref text_list(const std::array<const char*, N>& names) {
  return Ref::steal(to_py(std::vector<std::string>(names.begin(), names.end())));
}

// Builds a new dict on every call, with camelCase keys. Scalar figures go through `to_py`, and the
// three name arrays go through `text_list`.
Ref cost_constants() {
  const cost::CostConstants k = cost::cost_constants();
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "secondsPerMonth", Ref::steal(to_py(k.seconds_per_month)));
  set_item(dict.get(), "hoursPerMonth", Ref::steal(to_py(k.hours_per_month)));
  set_item(dict.get(), "staleAfterDays", Ref::steal(to_py(k.stale_after_days)));
  set_item(dict.get(), "minimumRetentionSeconds", Ref::steal(to_py(k.minimum_retention_seconds)));
  set_item(dict.get(), "provenances", text_list(k.provenances));
  set_item(dict.get(), "phases", text_list(k.phases));
  set_item(dict.get(), "billingLines", text_list(k.billing_lines));
  Ref sizes = Ref::check(PyDict_New());
  // `sizeClasses` is keyed by each class's MiB value converted by `to_py`, with its description as
  // the value, filled in the array's order.
  for (const auto& [mib, description] : k.size_classes) {
    Ref key = Ref::steal(to_py(mib));
    Ref value = Ref::steal(to_py(description));
    // `PyDict_SetItem` takes references of its own, so the local Refs still release theirs. Its -1
    // failure is turned into a `PythonError` throw, because this function returns a Ref and has no
    // error value to return.
    if (PyDict_SetItem(sizes.get(), key.get(), value.get()) < 0) throw PythonError{};
  }
  set_item(dict.get(), "sizeClasses", std::move(sizes));
  return dict;
}

// Returns the cost module's text unchanged, as a C string that `function_def` exposes.
const char* build_unpriced_reason() { return cost::build_unpriced_reason(); }

}  // namespace

// Reads the system clock on every call with no caching, so two reports made across midnight UTC in
// one process can carry different dates.
CalendarDate cost_today() { return system_today_utc(); }

// Registers classes first and then the six functions, and each list is in alphabetical order of
// its Python names.
ZZ_DEFINITION void register_cost(Registrar& r) {
  r.add_class<cost::Amount>();
  r.add_class<cost::BudgetVerdict>();
  r.add_class<CostReport>();
  r.add_class<Duration>();
  r.add_class<cost::EstimatedUsd>();
  r.add_class<cost::LineItem>();
  r.add_class<RateTable>();
  r.add_class<cost::ResidencyComparison>();
  r.add_class<SizeClass>();
  r.add_class<cost::Total>();
  r.add_class<cost::Unpriced>();
  r.add_function(function_def<&build_unpriced_reason>(
      "build_unpriced_reason()\n--\n\n"
      "Why the image build has no price, as the reason that lands on the line item.\n"
      "\n"
      "The build runs a real VM, but whether it is billed as compute is not published, so it is\n"
      "unpriced rather than free."));
  r.add_function(function_def<&check_budget>(
      "check_budget(report, max_usd, on_breach)\n--\n\n"
      "Judges `report`'s total against a ceiling of `max_usd` (a decimal string, such as `\"1.50\"`),\n"
      "with `on_breach` (`\"warn\"` or `\"abort\"`) saying what a breach does.\n"
      "\n"
      "The ceiling is a string because money here is decimal end to end. There is no default\n"
      "judgement: when a line is unpriced the total is only a floor, and a breach of it has\n"
      "already been exceeded by an unknown margin, so the caller must say what that means."));
  r.add_function(function_def<&compare_residency>(
      "compare_residency(size, hold_seconds, cycles=..., *, rates=None)\n--\n\n"
      "The warm-pool argument, with its own counter-argument attached.\n"
      "\n"
      "Prices keeping the VM running for `hold_seconds` against suspending it for the same time.\n"
      "`cycles` defaults to 1, not 0: the cost of a suspend/resume cycle is what keeps the\n"
      "argument honest. `rates` None uses the pinned table."));
  r.add_function(function_def<&cost_constants>(
      "cost_constants()\n--\n\n"
      "The documented facts a caller may want to assert on, as strings and flags.\n"
      "\n"
      "Decimal figures are strings, so that nothing is lost to a float on the way."));
  r.add_function(function_def<&estimate_run>(
      "estimate_run(size, *, running_seconds=0.0, suspended_seconds=0.0, image_gb=None, "
      "image_retained_seconds=None, suspend_resume_cycles=..., snapshot_gb=None, launched=None, label=None, "
      "rates=None)\n--\n\n"
      "What a plan will cost, before spending anything (COST-10).\n"
      "\n"
      "Every duration is projected. A seconds figure of exactly 0 leaves its phase out; the image\n"
      "build of a plan is never timed, so it is unpriced and the total is a lower bound. With\n"
      "`launched` None, running time implies a launch, and so does a non-zero `image_gb`.\n"
      "`suspend_resume_cycles` defaults to 0; `rates` None uses the pinned table."));
  r.add_function(function_def<&run_report>(
      "run_report(size, *, running=None, suspended=None, image_build=None, image_gb=None, image_retained=None, "
      "suspend_resume_cycles=..., snapshot_gb=None, launched=None, label=None, rates=None)\n--\n\n"
      "Per-phase attribution for one sandbox's lifecycle.\n"
      "\n"
      "Durations are `Duration` objects so that each keeps whether it was measured or projected.\n"
      "`suspend_resume_cycles` defaults to 0: a report claims only what the caller says happened.\n"
      "With `launched` None, a non-zero running time implies a launch, and so does a non-zero\n"
      "`image_gb`. `rates` None uses the pinned table."));
}

}  // namespace zz::py
