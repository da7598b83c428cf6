// The cost model's entry points as callers outside the model reach them: defaults, launch
// inference and the seconds conversions of measured reports, estimates and residency comparisons,
// plus the documented constants. Each takes today's date so that its answer is a pure function of
// its inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "components/domain/cost/budget.hpp"
#include "components/domain/cost/pricing.hpp"
#include "components/domain/cost/residency.hpp"

namespace zz::cost {

// A measured (or mixed) report: every duration keeps its provenance.
struct RunReportArgs {
  std::optional<Duration> running;
  std::optional<Duration> suspended;
  std::optional<Duration> image_build;
  std::optional<double> image_gb;
  std::optional<Duration> image_retained;
  std::uint32_t suspend_resume_cycles = 0;  // a report claims only what the caller says happened
  std::optional<double> snapshot_gb;
  std::optional<bool> launched;  // none: inferred
  std::optional<std::string> label;  // none: "run"
};
// With `launched` none, a launch is inferred when `running` is given and not zero seconds,
// otherwise exactly when `image_gb` is given and not 0.
Result<CostReport> run_report(const SizeClass& size, const RunReportArgs& args, const RateTable& rates,
                              const CalendarDate& today);

// A plan: every duration it makes is projected.
struct EstimateArgs {
  double running_seconds = 0.0;    // exactly 0: the phase is absent
  double suspended_seconds = 0.0;  // exactly 0: the phase is absent
  std::optional<double> image_gb;
  std::optional<double> image_retained_seconds;  // any given value, 0 included, is a hold
  std::uint32_t suspend_resume_cycles = 0;
  std::optional<double> snapshot_gb;
  std::optional<bool> launched;  // none: running_seconds > 0, else image_gb given and not 0
  std::optional<std::string> label;  // none: "estimate"
};
// Seconds are converted with duration_for_cost in the order running, suspended, image retained;
// the first refusal is the error. The image build is never timed in a plan.
Result<CostReport> estimate_run(const SizeClass& size, const EstimateArgs& args, const RateTable& rates,
                                const CalendarDate& today);

// `hold_seconds` through duration_for_cost; the caller's default for `cycles` is 1.
Result<ResidencyComparison> compare_residency_secs(const SizeClass& size, double hold_seconds, std::uint32_t cycles,
                                                   const RateTable& rates, const CalendarDate& today);

// The documented facts, in the order a caller sees them.
struct CostConstants {
  std::string seconds_per_month;  // "2628000"
  std::string hours_per_month;    // "730"
  std::int64_t stale_after_days;  // 90
  double minimum_retention_seconds;  // 604800.0
  std::array<const char*, 2> provenances;  // "measured", "projected"
  std::array<const char*, 7> phases;       // CostPhase order
  std::array<const char*, 5> billing_lines;
  // Baseline MiB, ascending, to that class's description.
  std::array<std::pair<std::uint32_t, std::string>, 5> size_classes;
};
CostConstants cost_constants();

}  // namespace zz::cost
