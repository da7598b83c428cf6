/*
 * Checks TimeSpan, a seconds-and-nanoseconds pair: addition and subtraction that clamp to
 * TimeSpan::max() or to zero instead of wrapping, and conversion from floating-point seconds.
 */
#include "platform/base/time_span.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zz {
namespace {

TEST(TimeSpanArithmetic, AddsWithCarryAndSaturates) {
  // 600 ms plus 500 ms is 1.1 s, so one second carries, giving 1+2+1 = 4 s and 100 ms.
  EXPECT_EQ(saturating_add({1, 600'000'000}, {2, 500'000'000}), (TimeSpan{4, 100'000'000}));
  EXPECT_EQ(saturating_add(TimeSpan::max(), {0, 1}), TimeSpan::max());
  // This span is already max(), that is the largest seconds count with 999999999 ns.
  EXPECT_EQ(saturating_add({std::numeric_limits<std::uint64_t>::max(), 999'999'999}, {}), TimeSpan::max());
}

TEST(TimeSpanArithmetic, SubtractsWithBorrowAndStopsAtZero) {
  // 200 ns cannot be taken from 100 ns, so one second is borrowed: 5−3−1 = 1 s and 1e9+100−200 =
  // 999999900 ns.
  EXPECT_EQ(saturating_sub({5, 100}, {3, 200}), (TimeSpan{1, 999'999'900}));
  EXPECT_EQ(saturating_sub({3, 200}, {5, 100}), TimeSpan{});
  EXPECT_EQ(saturating_sub({3, 200}, {3, 200}), TimeSpan{});
}

TEST(TimeSpanFromSecs, NearestNanosecondOfTheExactValueTiesToEven) {
  EXPECT_EQ(TimeSpan::from_secs_f64(1.5), (TimeSpan{1, 500'000'000}));
  EXPECT_EQ(TimeSpan::from_secs_f64(0.0), TimeSpan{});
  EXPECT_EQ(TimeSpan::from_secs_f64(2.5e-10), TimeSpan{});           // below half a nanosecond
  // 0.9999999999 s is within half a nanosecond of 1 s, so it carries into the seconds field.
  EXPECT_EQ(TimeSpan::from_secs_f64(0.9999999999), (TimeSpan{1, 0}));  // rounds into the next second
  // 2^63 seconds is exact and fits. 2^64 below is just past the 64-bit seconds range and is
  // refused, as are negatives, NaN and infinity.
  EXPECT_EQ(TimeSpan::from_secs_f64(0x1p63), (TimeSpan{1ull << 63, 0}));
  for (double bad : {-1e-9, -1.0, std::nan(""), static_cast<double>(INFINITY), 0x1p64}) {
    EXPECT_EQ(TimeSpan::from_secs_f64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zz
