/*
 * Converts floating-point seconds into whole seconds plus nanoseconds, rounding the float's exact
 * value to the nearest nanosecond with ties going to even. Negative, non-finite and 2^64-or-larger
 * inputs are refused with an InvalidArg error that shows the input, and the cost variant appends a
 * clause about credits.
 */
#include "components/domain/cost/seconds.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zz;

TEST(Seconds, ConvertsToTheNearestNanosecond) {
  // 1e-10 is below half a nanosecond and rounds to zero, 1.9999999999 rounds up into the next
  // second, and the last case is the largest double below 2^64, which converts exactly.
  struct Case { double in; std::uint64_t secs; std::uint32_t nanos; } cases[] = {
      {0.5, 0, 500000000}, {1e-10, 0, 0}, {-0.0, 0, 0}, {0, 0, 0}, {3600, 3600, 0},
      {1.9999999999, 2, 0}, {2.25, 2, 250000000},
      // The nearest nanosecond of the float's exact value, which a scaled float can miss.
      {0.9267565825, 0, 926756583}, {0.0607215755, 0, 60721575},
      // Exact halves of a nanosecond go to the even one.
      {1.0 / 1024, 0, 976562}, {3.0 / 1024, 0, 2929688},
      {5e-10, 0, 1} /* just above half a nanosecond */, {4e-10, 0, 0},
      {18446744073709549568.0, 18446744073709549568u, 0},
  };
  for (const auto& c : cases) {
    auto r = duration_of_secs_f64(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->secs, c.secs) << c.in;
    EXPECT_EQ(r->nanos, c.nanos) << c.in;
  }
}

TEST(Seconds, RefusesWhatIsNotADuration) {
  // Inputs are shown in shortest round-trip form with ".0" on integral values; 2^64 itself is
  // refused.
  struct Case { double in; const char* shown; } cases[] = {
      {-1.0, "-1.0"}, {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {18446744073709551616.0, "1.8446744073709552e19"},
      {1e20, "1e20"},
  };
  for (const auto& c : cases) {
    auto r = duration_of_secs_f64(c.in);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message, std::string(c.shown) +
                                     " seconds is not a duration: it must be finite, non-negative "
                                     "and below 2^64");
    // Each refusal carries an underlying cause.
    EXPECT_NE(r.error().source, nullptr);
  }
}

TEST(Seconds, CostVariantAddsTheCreditClause) {
  auto r = cost::duration_for_cost(-1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64, and a "
            "negative one would silently produce a credit on the report");
}
