/*
 * Turns caller-facing argument structs into PriceInputs for price_run, converts float hold seconds
 * before a residency comparison, and gathers the model's constants and names into one
 * CostConstants value. run_report passes its durations through as given, while estimate_run turns
 * plain seconds into projected durations.
 */
#include "components/domain/cost/surface.hpp"

#include "components/domain/cost/seconds.hpp"

namespace zz::cost {

Result<CostReport> run_report(const SizeClass& size, const RunReportArgs& args, const RateTable& rates,
                              const CalendarDate& today) {
  PriceInputs in;
  in.running = args.running;
  in.suspended = args.suspended;
  in.image_build = args.image_build;
  in.image_gb = args.image_gb;
  in.image_retained = args.image_retained;
  in.cycles = args.suspend_resume_cycles;
  in.snapshot_gb = args.snapshot_gb;
  // Unless the caller says otherwise, a run counts as launched when it had nonzero running time or
  // a nonzero image size.
  in.launched = args.launched.value_or((args.running && !args.running->span.is_zero()) ||
                                       (args.image_gb && *args.image_gb != 0));
  return price_run(size, in, rates, today, args.label.value_or("run"));
}

Result<CostReport> estimate_run(const SizeClass& size, const EstimateArgs& args, const RateTable& rates,
                                const CalendarDate& today) {
  PriceInputs in;
  // Zero seconds leave a phase absent instead of making a zero-length projected duration; image
  // retention is set whenever it is given, even at 0.
  if (args.running_seconds != 0) in.running = ZZ_TRY(Duration::projected_secs(args.running_seconds));
  if (args.suspended_seconds != 0) in.suspended = ZZ_TRY(Duration::projected_secs(args.suspended_seconds));
  if (args.image_retained_seconds) in.image_retained = ZZ_TRY(Duration::projected_secs(*args.image_retained_seconds));
  in.image_gb = args.image_gb;
  in.cycles = args.suspend_resume_cycles;
  in.snapshot_gb = args.snapshot_gb;
  // A plan of suspended time alone reads no launch snapshot.
  in.launched = args.launched.value_or(args.running_seconds > 0 || (args.image_gb && *args.image_gb != 0));
  return price_run(size, in, rates, today, args.label.value_or("estimate"));
}

Result<ResidencyComparison> compare_residency_secs(const SizeClass& size, double hold_seconds, std::uint32_t cycles,
                                                   const RateTable& rates, const CalendarDate& today) {
  const TimeSpan hold = ZZ_TRY(duration_for_cost(hold_seconds));
  return compare_residency(size, hold, cycles, rates, today);
}

CostConstants cost_constants() {
  // Decimals are exported as strings so their exact values survive; the retention goes out as
  // float seconds, 604800.
  CostConstants c{
      .seconds_per_month = seconds_per_month().to_string(),
      .hours_per_month = hours_per_month().to_string(),
      .stale_after_days = STALE_AFTER_DAYS,
      .minimum_retention_seconds = MINIMUM_RETENTION.as_secs_f64(),
      .provenances = {provenance_name(Provenance::Measured), provenance_name(Provenance::Projected)},
      .phases = {},
      .billing_lines = {},
      .size_classes = {},
  };
  // Filled in the order of kCostPhases, kBillingLines and all(), so each index names the same item
  // in both the source and this copy.
  for (std::size_t i = 0; i < kCostPhases.size(); ++i) c.phases[i] = cost_phase_name(kCostPhases[i]);
  for (std::size_t i = 0; i < kBillingLines.size(); ++i) c.billing_lines[i] = billing_line_name(kBillingLines[i]);
  auto sizes = SizeClass::all();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    c.size_classes[i] = {sizes[i].baseline_mib(), size_class_description(sizes[i])};
  }
  return c;
}

}  // namespace zz::cost
