/*
 * Tests the cost surface. `estimate_run` turns projected `EstimateArgs` into a `CostReport`,
 * `run_report` does the same for measured `RunReportArgs`, and `cost_constants` exposes the fixed
 * facts behind both. The two helpers below always price against the default size class, the pinned
 * rate table and one fixed day, so results do not drift with the wall clock or a changing table.
 * Most assertions compare the ordered list of phase names, then check the unit, note or duration
 * of chosen items.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "components/domain/cost/surface.hpp"

namespace surface_test {

using namespace zz;
using namespace zz::cost;

namespace {

// The pricing day passed to every call, so any date-dependent part of a report stays reproducible.
const CalendarDate kToday{2026, 8, 10};

// Reduces a report to its phase names in item order, which is the shape most assertions below
// compare.
std::vector<std::string> phases_of(const CostReport& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.emplace_back(cost_phase_name(item.phase));
  return out;
}

// `EXPECT_TRUE` records the refusal message as a non-fatal failure, so a failing test shows why
// the estimate was refused.
CostReport estimate(const EstimateArgs& a) {
  auto r = estimate_run(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(r).value();
}

CostReport measured(const RunReportArgs& a) {
  auto r = run_report(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(r).value();
}

}  // namespace

// Only running time is set, yet a launch item comes first, followed by two running items. The
// second item carries the 3600 seconds as a projected duration. Clearing `launched` removes only
// the launch item.
TEST(EstimateRun, RunningTimeImpliesALaunch) {
  EstimateArgs a;
  a.running_seconds = 3600;
  CostReport r = estimate(a);
  EXPECT_EQ(r.label, "estimate");
  EXPECT_EQ(phases_of(r), (std::vector<std::string>{"launch", "running", "running"}));
  EXPECT_EQ(r.items[1].duration, Duration::projected({3600, 0}));
  a.launched = false;
  EXPECT_EQ(phases_of(estimate(a)), (std::vector<std::string>{"running", "running"}));
}

// Suspended time alone yields one suspended item; no launch is inferred from it.
TEST(EstimateRun, SuspendedTimeAloneReadsNoSnapshot) {
  EstimateArgs a;
  a.suspended_seconds = 3600;
  EXPECT_EQ(phases_of(estimate(a)), std::vector<std::string>{"suspended"});
}

// An image size adds build and storage items ahead of the launch. The build has no timed duration,
// hence the "untimed" unit. A given label replaces the default "estimate".
TEST(EstimateRun, ImageGbAndRetention) {
  EstimateArgs a;
  a.image_gb = 2;
  a.label = "plan";
  CostReport r = estimate(a);
  EXPECT_EQ(r.label, "plan");
  EXPECT_EQ(phases_of(r), (std::vector<std::string>{"image-build", "image-storage", "launch"}));
  EXPECT_EQ(r.items[0].unit, "seconds (untimed)");

  a.image_gb = 0;
  a.image_retained_seconds = 0;  // a given zero is a hold, billed for the minimum retention
  CostReport zero = estimate(a);
  EXPECT_EQ(phases_of(zero), (std::vector<std::string>{"image-build", "image-storage"}));
  // An explicit zero retention is still billed as the minimum: 7 days × 86400 s = 604800 s, the
  // same value `cost_constants` reports as `minimum_retention_seconds`. This report has no launch
  // item.
  EXPECT_EQ(zero.items[1].note, "0 GB held 0s (projected); billed 7-day minimum retention (604800s) instead");
}

// Fields are checked in parameter order (running, suspended, retention, then GB), and only the
// first bad one is reported. Each step repairs one field so the next refusal surfaces.
TEST(EstimateRun, SecondsRefusalsInParameterOrder) {
  const std::string tail =
      " seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would silently "
      "produce a credit on the report";
  EstimateArgs a;
  a.running_seconds = -1;
  a.suspended_seconds = std::nan("");
  a.image_retained_seconds = -2;
  auto r = estimate_run(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  // Seconds are printed with a decimal ("-1.0"), while the GB refusal below prints "-3".
  EXPECT_EQ(r.error().message, "-1.0" + tail);
  a.running_seconds = 0;
  r = estimate_run(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  EXPECT_EQ(r.error().message, "NaN" + tail);
  a.suspended_seconds = -0.0;  // exactly zero: absent
  r = estimate_run(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  EXPECT_EQ(r.error().message, "-2.0" + tail);
  // `reset` makes retention absent, as opposed to the explicit zero used in the earlier test.
  a.image_retained_seconds.reset();
  a.image_gb = -3;
  r = estimate_run(SizeClass::default_class(), a, RateTable::pinned(), kToday);
  EXPECT_TRUE(r.error().message.starts_with("-3 GB is not a quantity that can be priced")) << r.error().message;
}

// Measured runs default to the label "run". A zero running duration infers no launch, and the
// smallest nonzero duration is enough to infer one.
TEST(RunReport, LaunchInferenceAndLabel) {
  RunReportArgs a;
  a.running = Duration::measured({0, 0});
  CostReport zero = measured(a);
  EXPECT_EQ(zero.label, "run");
  EXPECT_EQ(phases_of(zero), (std::vector<std::string>{"running", "running"}));  // no launch inferred

  a.running = Duration::measured({0, 1});
  EXPECT_EQ(phases_of(measured(a)).front(), "launch");

  RunReportArgs image;
  image.image_gb = 0.0;
  CostReport r = measured(image);
  EXPECT_EQ(phases_of(r), (std::vector<std::string>{"image-build", "image-storage"}));
  EXPECT_EQ(r.items[0].unit, "seconds (untimed)");
  // The build has no timed duration, so the report total can only be a lower bound.
  EXPECT_TRUE(total_of(r.items).is_lower_bound());

  image.image_gb = 1.0;
  image.launched = false;
  // `launched` is false and no running time is given, so only the image items and the suspend and
  // resume items remain. The note multiplies the cycle count by a 2 GB figure that does not follow
  // `image_gb`, which is 1 here.
  image.suspend_resume_cycles = 3;
  image.label = "nightly";
  CostReport r2 = measured(image);
  EXPECT_EQ(r2.label, "nightly");
  EXPECT_EQ(phases_of(r2), (std::vector<std::string>{"image-build", "image-storage", "suspend", "resume"}));
  EXPECT_EQ(r2.items[2].note, "3 x 2 GB");
}

// These values are compared as exact strings: 730 hours × 3600 s = 2628000 s per month.
TEST(CostConstants, DocumentedFacts) {
  CostConstants c = cost_constants();
  EXPECT_EQ(c.seconds_per_month, "2628000");
  EXPECT_EQ(c.hours_per_month, "730");
  EXPECT_EQ(c.stale_after_days, 90);
  EXPECT_EQ(c.minimum_retention_seconds, 604800.0);
  EXPECT_STREQ(c.provenances[0], "measured");
  EXPECT_STREQ(c.provenances[1], "projected");
  const char* phases[] = {"image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(c.phases[i], phases[i]);
  const char* lines[] = {"vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(c.billing_lines[i], lines[i]);
  // Size classes are listed in ascending MiB, in the same order as `SizeClass::all()`, each paired
  // with its description.
  const std::uint32_t mibs[] = {512, 1024, 2048, 4096, 8192};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.size_classes[i].first, mibs[i]);
    EXPECT_EQ(c.size_classes[i].second, size_class_description(SizeClass::all()[i]));
  }
  // Rate-table facts: no per-request charge, no free tier, vCPU and memory billed as separate
  // lines, and no minimum billing increment.
  EXPECT_EQ(std::string(RateTable::kPerRequest), "0");
  EXPECT_FALSE(RateTable::kFreeTier);
  EXPECT_TRUE(RateTable::kBillsVcpuAndMemorySeparately);
  EXPECT_FALSE(RateTable::kMinimumBillingIncrementSec.has_value());
}

}  // namespace surface_test
