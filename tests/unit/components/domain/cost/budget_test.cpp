/*
 * Tests budget_check, which sets a run's priced report against a --max-cost ceiling text and a
 * "warn" or "abort" judgement, and how the resulting verdict renders as text, JSON and repr.
 * Totals with an unpriced phase are lower bounds, and the verdict's wording, basis and overage
 * reflect that.
 */
#include <gtest/gtest.h>

#include "components/domain/cost/budget.hpp"
#include "components/domain/cost/repr.hpp"

using namespace zz;
using namespace zz::cost;

namespace {

// Prices a run at the pinned rate table and a fixed date; with_image_build adds a minute-long
// image-build phase, which the report leaves unpriced.
CostReport report(bool with_image_build) {
  PriceInputs in;
  in.running = Duration::measured({3600, 0});  // 0.1261000800 on the default class
  if (with_image_build) in.image_build = Duration::measured({60, 0});
  return *price_run(SizeClass::default_class(), in, RateTable::pinned(), CalendarDate{2026, 8, 10}, "run");
}

const char* kUnpricedClause =
    ", and 1 line(s) are unpriced (image-build), so the true figure is larger by an unknown margin";

}  // namespace

TEST(Budget, ExactTotalWithinTheCeiling) {
  // The ceiling is trimmed of surrounding spaces but otherwise kept as written, so max_usd prints
  // as 0.20.
  auto v = budget_check(report(false), " 0.20 ", "warn");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->max_usd.to_string(), "0.20");
  EXPECT_EQ(v->floor.to_string(), "0.1261000800");
  EXPECT_FALSE(v->breached());
  EXPECT_FALSE(v->aborts());
  EXPECT_FALSE(v->is_lower_bound());
  EXPECT_EQ(v->basis(), BudgetBasis::Exact);
  EXPECT_EQ(v->overage(), std::nullopt);
  // Within the ceiling, the total shows at six places and the ceiling as the caller wrote it.
  EXPECT_EQ(render_verdict(*v), "budget: the estimated total $0.126100 is within --max-cost $0.20");
  EXPECT_EQ(verdict_to_json(*v),
            R"({"basis":"exact","breached":false,"maxUsd":"0.20","onBreach":"warn","overageAtLeastUsd":null})");
  EXPECT_EQ(budget_verdict_repr(*v), R"(BudgetVerdict(basis="exact", breached=false, aborts=false))");
}

TEST(Budget, ExactTotalOverTheCeilingAborts) {
  auto v = budget_check(report(false), "0.12", "abort");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->breached());
  EXPECT_TRUE(v->aborts());
  // 0.1261000800 − 0.12 = 0.0061000800, which text and JSON round to six places as 0.006100; once
  // breached, the ceiling is also shown through the amount format, as 0.120000.
  EXPECT_EQ(v->overage()->to_string(), "0.0061000800");
  EXPECT_EQ(render_verdict(*v), "budget: the estimated total $0.126100 exceeds --max-cost $0.120000 by $0.006100");
  EXPECT_EQ(verdict_to_json(*v),
            R"({"basis":"exact","breached":true,"maxUsd":"0.12","onBreach":"abort","overageAtLeastUsd":"0.006100"})");
  EXPECT_EQ(budget_verdict_repr(*v), R"(BudgetVerdict(basis="exact", breached=true, aborts=true))");

  // The judgement only decides aborts; breached is the same under warn.
  auto warn = budget_check(report(false), "0.12", "warn");
  EXPECT_TRUE(warn->breached());
  EXPECT_FALSE(warn->aborts());
}

TEST(Budget, FloorEqualToTheCeilingIsWithin) {
  // 0.12610008 equals the floor 0.1261000800, and an equal floor is not a breach.
  auto v = budget_check(report(false), "0.12610008", "abort");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->breached());
  EXPECT_FALSE(v->aborts());
  EXPECT_EQ(render_verdict(*v), "budget: the estimated total $0.126100 is within --max-cost $0.12610008");
}

TEST(Budget, LowerBoundTotals) {
  auto within = budget_check(report(true), "5", "abort");
  ASSERT_TRUE(within);
  EXPECT_TRUE(within->is_lower_bound());
  EXPECT_EQ(within->basis(), BudgetBasis::LowerBound);
  EXPECT_EQ(within->unpriced_phases, std::vector<std::string>{"image-build"});
  EXPECT_EQ(render_verdict(*within),
            std::string("budget: the priced floor $0.126100 is within --max-cost $5, but that floor is a lower bound") +
                kUnpricedClause);
  EXPECT_EQ(verdict_to_json(*within),
            R"({"basis":"lower-bound","breached":false,"maxUsd":"5","onBreach":"abort","overageAtLeastUsd":null})");

  auto over = budget_check(report(true), "0.1", "warn");
  ASSERT_TRUE(over);
  // 0.1261000800 − 0.1 = 0.0261000800, reported as at least 0.026100 because the unpriced phase
  // can only add to the total.
  EXPECT_EQ(render_verdict(*over),
            std::string("budget: the priced-floor total $0.126100 exceeds --max-cost $0.100000 by at least $0.026100") +
                kUnpricedClause);
  EXPECT_EQ(verdict_to_json(*over),
            R"({"basis":"lower-bound","breached":true,"maxUsd":"0.1","onBreach":"warn","overageAtLeastUsd":"0.026100"})");
}

TEST(Budget, CeilingAboveOneDollarShowsTwoPlaces) {
  PriceInputs in;
  in.running = Duration::measured({360000, 0});  // 12.61000800
  auto r = *price_run(SizeClass::default_class(), in, RateTable::pinned(), CalendarDate{2026, 8, 10}, "run");
  // 12.61000800 against 10.5 is over by 2.11000800. Amounts of a dollar or more show two places,
  // giving 12.61, 10.50 and 2.11, and non-ASCII spaces around the ceiling are trimmed too.
  auto v = budget_check(r, "\xC2\xA0" "10.5\xE3\x80\x80", "warn");  // no-break and ideographic spaces
  ASSERT_TRUE(v);
  EXPECT_EQ(render_verdict(*v), "budget: the estimated total $12.61 exceeds --max-cost $10.50 by $2.11");
}

TEST(Budget, Refusals) {
  const std::string not_dollars =
      " is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as a plain "
      "decimal like 1.50";
  const std::string not_judgement =
      " is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, because a breach of a "
      "lower-bound total has already been exceeded by an unknown margin";
  // The ceiling is checked before the judgement, so a bad ceiling is reported over a bad
  // judgement. Only a failed decimal parse carries a source; a negative ceiling, even -0, and a
  // judgement other than exactly "warn" or "abort" are refused without one.
  struct Case { const char* ceiling; const char* judgement; std::string message; bool has_source; } cases[] = {
      {"1,50", "warn", "\"1,50\"" + not_dollars, true},
      {"1.5.0", "warn", "\"1.5.0\"" + not_dollars, true},
      {" ", "warn", "\" \"" + not_dollars, true},
      {"1e3", "warn", "\"1e3\"" + not_dollars, true},
      {"say \"1\"\n", "warn", "\"say \\\"1\\\"\\n\"" + not_dollars, true},
      {"1,50", "Warn", "\"1,50\"" + not_dollars, true},  // the ceiling is reported first
      {"-1", "warn", "a budget cannot be negative: -1", false},
      {" -0 ", "warn", "a budget cannot be negative:  -0 ", false},
      {"1.50", "Warn", "\"Warn\"" + not_judgement, false},
      {"1.50", "", "\"\"" + not_judgement, false},
      {"1.50", " warn", "\" warn\"" + not_judgement, false},
      {"-1", "nope", "a budget cannot be negative: -1", false},
  };
  for (const auto& c : cases) {
    auto v = budget_check(report(false), c.ceiling, c.judgement);
    ASSERT_FALSE(v) << c.ceiling << " / " << c.judgement;
    EXPECT_EQ(v.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().source != nullptr, c.has_source) << c.message;
  }
}
