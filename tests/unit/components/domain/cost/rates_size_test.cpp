/*
 * Checks the calendar arithmetic behind a rate table's age, the pinned rates with their exact
 * decimal scales, and the ninety-day staleness rule. It also checks the size-class table and the
 * two ways of choosing a class: by an exact documented baseline, or as the smallest class covering
 * a CPU and memory request. Refusals are checked by error kind and full message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "components/core/prelude/calendar.hpp"
#include "components/domain/cost/rates.hpp"
#include "components/domain/cost/size_class.hpp"

using namespace zz;
using namespace zz::cost;

TEST(Calendar, CountsDaysAcrossLeapYearsAndEras) {
  // Days are counted from the Unix epoch as day zero, and days before it are negative.
  EXPECT_EQ(days_from_civil(CalendarDate{1970, 1, 1}), 0);
  EXPECT_EQ(days_from_civil(CalendarDate{2000, 3, 1}), 11017);
  EXPECT_EQ(days_from_civil(CalendarDate{1969, 12, 31}), -1);
  // A leap year's end of February spans two days.
  EXPECT_EQ(days_between(CalendarDate{2024, 2, 28}, CalendarDate{2024, 3, 1}), 2);
  // A century year not divisible by 400 is not a leap year, so the same span is one day.
  EXPECT_EQ(days_between(CalendarDate{2100, 2, 28}, CalendarDate{2100, 3, 1}), 1);
  // Round trips over negative days, the epoch, days around a leap day and far-future counts.
  for (std::int64_t d : {-800000, -1, 0, 59, 60, 11016, 20672, 2932896}) {
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  }
  EXPECT_EQ(calendar_date_text(CalendarDate{2026, 8, 7}), "2026-08-07");
  // Years are zero-padded to four digits.
  EXPECT_EQ(calendar_date_text(CalendarDate{987, 1, 2}), "0987-01-02");
}

TEST(RateTable, PinnedFiguresKeepTheirPublishedScale) {
  const RateTable t = RateTable::pinned();
  EXPECT_EQ(region_name(t.region()), "us-east-1");
  // Only the length of the source link is checked.
  EXPECT_EQ(t.source_url().size(), 38u);
  EXPECT_EQ(t.retrieved(), (CalendarDate{2026, 8, 7}));
  // Each rate keeps the scale it was published with, so trailing digits such as those of 0.0038
  // and 0.00155 are preserved.
  EXPECT_EQ(t.vcpu_second().to_string(), "0.0000276944");
  EXPECT_EQ(t.gb_second().to_string(), "0.0000036667");
  EXPECT_EQ(t.storage_gb_month().to_string(), "0.0811111030");
  EXPECT_EQ(t.snapshot_read_gb().to_string(), "0.00155");
  EXPECT_EQ(t.snapshot_write_gb().to_string(), "0.0038");
  // Seven days in seconds.
  EXPECT_EQ(t.minimum_retention(), (TimeSpan{604800, 0}));
  // 730 hours of 3600 seconds each.
  EXPECT_EQ(seconds_per_month().to_string(), "2628000");
  EXPECT_EQ(hours_per_month().to_string(), "730");
}

TEST(RateTable, StaleOnlyAfterNinetyDays) {
  const RateTable t = RateTable::pinned();
  // Exactly 90 days old is still fresh; the warning starts at 91.
  EXPECT_EQ(t.age_days(CalendarDate{2026, 11, 5}), 90);
  EXPECT_EQ(t.staleness(CalendarDate{2026, 11, 5}), std::nullopt);
  // A date before retrieval gives a negative age, which is not counted as stale.
  EXPECT_EQ(t.age_days(CalendarDate{2026, 8, 1}), -6);
  EXPECT_EQ(t.staleness(CalendarDate{2026, 8, 1}), std::nullopt);
  EXPECT_EQ(t.age_days(CalendarDate{1970, 1, 1}), -20672);
  EXPECT_EQ(t.staleness(CalendarDate{2026, 11, 6}),
            "rate table for us-east-1 was retrieved 2026-08-07, 91 days ago (stale after 90) — re-read "
            "https://aws.amazon.com/lambda/pricing/ before trusting these figures");
}

TEST(SizeClass, TableAndDescriptions) {
  // Per class: memory in MiB, vCPUs and the same memory in GB, each given as baseline and peak.
  struct Row { std::uint32_t baseline_mib, peak_mib; double vcpu, peak_vcpu, gb, peak_gb; };
  // Each class doubles the one before, each peak is four times its baseline, and baseline vCPUs
  // are half the baseline GB.
  const Row rows[] = {{512, 2048, 0.25, 1, 0.5, 2},  {1024, 4096, 0.5, 2, 1, 4},    {2048, 8192, 1, 4, 2, 8},
                      {4096, 16384, 2, 8, 4, 16},    {8192, 32768, 4, 16, 8, 32}};
  auto all = SizeClass::all();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(all[i].baseline_mib(), rows[i].baseline_mib);
    EXPECT_EQ(all[i].peak_mib(), rows[i].peak_mib);
    EXPECT_EQ(all[i].baseline_vcpu(), rows[i].vcpu);
    EXPECT_EQ(all[i].peak_vcpu(), rows[i].peak_vcpu);
    EXPECT_EQ(all[i].baseline_gb(), rows[i].gb);
    EXPECT_EQ(all[i].peak_gb(), rows[i].peak_gb);
    // Headroom is the peak minus the baseline, e.g. 8192 minus 2048 gives 6144 for the default
    // class.
    EXPECT_EQ(all[i].headroom_mib(), rows[i].peak_mib - rows[i].baseline_mib);
  }
  EXPECT_EQ(SizeClass::default_class().baseline_mib(), 2048u);
  EXPECT_EQ(size_class_description(all[2]),
            "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from "
            "the start (what the guest reports)");
  EXPECT_EQ(size_class_description(all[0]),
            "0.5 GB / 0.25 vCPU baseline (billed while running), with a fixed ceiling of 2 GB / 1 vCPU provisioned "
            "from the start (what the guest reports)");
}

TEST(SizeClass, FromBaselineTakesOnlyDocumentedBaselines) {
  EXPECT_EQ(SizeClass::from_baseline_mib(2048)->index(), 2);
  EXPECT_EQ(SizeClass::from_baseline_mib(512)->index(), 0);
  // Only exact baselines match: values between classes, zero and the largest 32-bit value are all
  // refused.
  for (std::uint32_t mib : {3000u, 0u, 2049u, 4294967295u}) {
    auto r = SizeClass::from_baseline_mib(mib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message,
              "minimumMemoryInMiB=" + std::to_string(mib) +
                  " is not a documented size class baseline. The field selects a class, it does not size a VM; pass "
                  "one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` selects a "
                  "*baseline*, and the guest reports the *peak*'.");
  }
}

TEST(SizeClass, FromRequestPicksTheSmallestCoveringBaseline) {
  using O = std::optional<double>;
  using M = std::optional<std::uint32_t>;
  // Each request picks the smallest class whose baseline covers both the CPUs and the MiB. Zero,
  // including negative zero, acts as absent, so an empty or all-zero request gives the default
  // class 2. Any positive amount, even the smallest double, fits class 0 at most.
  struct Case { O cpus; M mib; int index; } cases[] = {
      {1.0, 2048u, 2}, {1.5, {}, 3}, {{}, 2049u, 3}, {{}, {}, 2}, {0.0, 0u, 2}, {-0.0, {}, 2},
      {0.25, {}, 0},   {0.26, 512u, 1}, {4.0, 8192u, 4}, {5e-324, {}, 0}, {0.5, 4096u, 3}, {{}, 1u, 0},
  };
  for (const auto& c : cases) {
    auto r = SizeClass::from_request(c.cpus, c.mib);
    // The values -9 and 9 mark an absent field in the failure output.
    ASSERT_TRUE(r) << c.cpus.value_or(-9) << " " << c.mib.value_or(9);
    EXPECT_EQ(r->index(), c.index) << c.cpus.value_or(-9) << " " << c.mib.value_or(9);
  }
}

TEST(SizeClass, FromRequestRefusals) {
  // Every over-size refusal ends with the largest class's description.
  const std::string tail =
      " is more than the largest size class covers: 8 GB / 4 vCPU baseline (billed while running), with a fixed "
      "ceiling of 32 GB / 16 vCPU provisioned from the start (what the guest reports). Size classes are chosen by "
      "baseline; reduce the request or run the task elsewhere.";
  // Over-size messages name only the fields given, and a zero CPU count is left out. Negative, NaN
  // and infinite CPU counts get a separate message.
  struct Case { std::optional<double> cpus; std::optional<std::uint32_t> mib; std::string message; } cases[] = {
      {4.5, {}, "a request for 4.5 vCPU" + tail},
      {8.0, 9000u, "a request for 8 vCPU / 9000 MiB" + tail},
      {{}, 9000u, "a request for 9000 MiB" + tail},
      {0.0, 9000u, "a request for 9000 MiB" + tail},
      {-1.0, 2048u, "a CPU request must be a finite non-negative number of vCPUs, not -1"},
      {std::nan(""), {}, "a CPU request must be a finite non-negative number of vCPUs, not NaN"},
      {std::numeric_limits<double>::infinity(), {}, "a CPU request must be a finite non-negative number of vCPUs, not inf"},
  };
  for (const auto& c : cases) {
    auto r = SizeClass::from_request(c.cpus, c.mib);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message, c.message);
  }
}
