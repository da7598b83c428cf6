/*
 * Compares the cost of leaving a VM running for a hold against suspending it for the same hold.
 * compare_residency builds a running report and a suspended report over a projected hold.
 * residency_ratio, per_cycle and break_even_seconds are derived from those reports, and
 * render_comparison or comparison_text formats the whole comparison. Cases cover the default
 * class, zero cycles, holds past the minimum retention, a break-even that stays the same across
 * classes, exact ratios and the seconds-based entry point.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "components/domain/cost/report_text.hpp"
#include "components/domain/cost/residency.hpp"
#include "components/domain/cost/surface.hpp"

namespace residency_test {

using namespace zz;
using namespace zz::cost;

namespace {

// Inside the rate table's freshness window.
const CalendarDate kToday{2026, 8, 10};

// Index 2 is the default class; a failure is recorded before the value is taken.
ResidencyComparison compare(TimeSpan hold, std::uint32_t cycles, int size = 2) {
  auto c = compare_residency(SizeClass::all()[size], hold, cycles, RateTable::pinned(), kToday);
  EXPECT_TRUE(c);
  return std::move(c).value();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(Residency, DefaultClassOneHourOneCycle) {
  ResidencyComparison c = compare({3600, 0}, 1);
  // The hold is recorded as projected.
  EXPECT_EQ(c.hold, Duration::projected({3600, 0}));
  EXPECT_EQ(c.running.label, "left running");
  EXPECT_EQ(c.suspended.label, "suspended");
  ASSERT_EQ(c.running.items.size(), 2u);
  // The suspended side has storage, one suspend write and one resume read.
  ASSERT_EQ(c.suspended.items.size(), 3u);
  EXPECT_EQ(total_of(c.running.items).floor.to_string(), "0.1261000800");
  // 0.0373333296 for 2 GB held at the 604800 s minimum, plus the 0.0076 write and the 0.0031 read.
  EXPECT_EQ(total_of(c.suspended.items).floor.to_string(), "0.0480333296000000000000000000");
  // 2 GB times the 0.0038 write rate.
  EXPECT_EQ(c.suspended.items[1].amount.usd()->exact_text(), "0.0076");
  EXPECT_EQ(c.suspended.items[2].amount.usd()->exact_text(), "0.00310");
  // The running floor divided by the suspended floor.
  EXPECT_EQ(residency_ratio(c).to_string(), "2.6252621055026757920192149245");
  // One write plus one read: 0.0076 plus 0.0031.
  EXPECT_EQ(per_cycle(c)->to_string(), "0.01070");
  EXPECT_EQ(break_even_seconds(c)->round_dp(2).to_string(), "1371.29");

  const std::vector<std::string> expected = {
      "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the "
      "start (what the guest reports) held 3600s (projected)",
      "  running:   ~$0.126100 (estimated)",
      "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)",
      "  ratio:     2.6x cheaper suspended",
      "  per cycle: ~$0.010700 (estimated) — break-even hold 1371s, so avoid churn rather than residency",
  };
  // The ratio is shown to one place and the break-even hold in whole seconds.
  EXPECT_EQ(lines_of(*render_comparison(c)), expected);
  EXPECT_EQ(comparison_text(c), *render_comparison(c));
}

TEST(Residency, ZeroCyclesAndLongHolds) {
  ResidencyComparison none = compare({3600, 0}, 0);
  // With no cycles, only the storage item remains.
  EXPECT_EQ(none.suspended.items.size(), 1u);
  EXPECT_EQ(lines_of(comparison_text(none))[2], "  suspended: ~$0.037333 (estimated) (0 cycle(s) included)");

  // Thirty days bills the storage for the hold itself.
  ResidencyComparison month = compare({30 * 86400, 0}, 1);
  EXPECT_EQ(month.suspended.items[0].note, "2 GB held 2592000s (projected)");
  EXPECT_EQ(month.suspended.items[0].quantity.to_string(), "1.9726027397260273972602739726");
  const auto lines = lines_of(comparison_text(month));
  // This larger amount renders with two places instead of six.
  EXPECT_EQ(lines[1], "  running:   ~$90.79 (estimated)");
  EXPECT_EQ(lines[3], "  ratio:     531.9x cheaper suspended");
}

TEST(Residency, BreakEvenDependsOnlyOnTheTable) {
  const Decimal reference = *break_even_seconds(compare({3600, 0}, 1));
  for (int size = 0; size < 5; ++size) {
    for (std::uint64_t hold : {1ull, 3600ull, 10'000'000ull}) {
      for (std::uint32_t cycles : {0u, 1u, 7u}) {
        ResidencyComparison c = compare({hold, 0}, cycles, size);
        // Rounded, the break-even is 1371 for every class, hold and cycle count.
        EXPECT_EQ(break_even_seconds(c)->round_dp(0).to_string(), "1371") << size << " " << hold;
      }
    }
  }
  // The exact double value of the reference.
  EXPECT_EQ(reference.to_f64(), 1371.2916483478836);
}

TEST(Residency, ARatioThatDividesExactlyKeepsFewerPlaces) {
  // Floors whose quotient is exact: the ratio keeps the few places it has.
  ResidencyComparison c = compare({3600, 0}, 1);
  // 0.25220016 over 0.12610008 is exactly 2, so the ratio prints as 2x with no decimal place.
  c.ratio = *Decimal::parse("0.2522001600")->div(*Decimal::parse("0.1261000800"));
  EXPECT_EQ(lines_of(comparison_text(c))[3], "  ratio:     2x cheaper suspended");
}

TEST(Residency, SecondsEntryUsesTheCostRefusal) {
  // The seconds entry goes through the cost duration check, so a negative hold gets the credit
  // wording.
  auto c = compare_residency_secs(SizeClass::default_class(), -1.0, 1, RateTable::pinned(), kToday);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
            "silently produce a credit on the report");
  auto ok = compare_residency_secs(SizeClass::default_class(), 1.5, 2, RateTable::pinned(), kToday);
  ASSERT_TRUE(ok);
  // 1.5 s becomes one second and 500000000 nanoseconds, projected.
  EXPECT_EQ(ok->hold, Duration::projected({1, 500000000}));
  EXPECT_EQ(ok->cycles, 2u);
}

}  // namespace residency_test
