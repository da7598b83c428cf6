/*
 * Checks that RetrySchedule hands out five delays from RETRY_POLICY, each base grown from the
 * previous base and stretched by a jitter fraction, and then nothing more. The jitter source is
 * passed in as a function returning a fraction, so most tests fix it to a constant and compare
 * exact delays; one test uses fresh_jitter_source and checks only ranges. grow_base_delay and
 * stretch_delay are also checked directly for the cap and for saturation.
 */
#include "platform/retry/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zz::retry {
namespace {

// Drains a schedule whose jitter always returns `fraction`, collecting every delay until
// next_delay comes back empty.
std::vector<TimeSpan> all_delays(double fraction) {
  RetrySchedule schedule(RETRY_POLICY, [fraction] { return fraction; });
  std::vector<TimeSpan> out;
  while (auto d = schedule.next_delay()) out.push_back(*d);
  return out;
}

TEST(RetrySchedule, BaseDelaysGrowInSinglePrecision) {
  // With fraction 0 each delay is its base. The first doubling carries float rounding: 0.2 s as a
  // float is about 0.2000000030 s, so twice it is 400'000'006 ns, and later doublings of that are
  // exact (800'000'012, 1'600'000'024, ...).
  const std::vector<TimeSpan> expected = {TimeSpan::from_millis(200), TimeSpan::from_nanos(400'000'006),
                                          TimeSpan::from_nanos(800'000'012), TimeSpan::from_nanos(1'600'000'024),
                                          TimeSpan::from_nanos(3'200'000'048)};
  EXPECT_EQ(all_delays(0.0), expected);
}

TEST(RetrySchedule, ExhaustedAfterFiveDelaysAndStaysExhausted) {
  RetrySchedule schedule(RETRY_POLICY, [] { return 0.0; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(schedule.next_delay());
  EXPECT_EQ(schedule.retries_given(), 5u);
  EXPECT_FALSE(schedule.next_delay());
  EXPECT_FALSE(schedule.next_delay());
}

TEST(RetrySchedule, JitterStretchesWithinOneBase) {
  // The largest fraction below 1 keeps every delay below twice its base.
  const double just_below_one = 1.0 - 0x1.0p-53;
  // Fraction 0 gives the bases themselves. At the end, fraction 0.5 stretches the second base of
  // 400'000'006 ns by 1.5 to 600'000'009 ns, which only holds if that base was grown from 200 ms
  // and not from the stretched 300 ms.
  const auto bases = all_delays(0.0);
  const auto high = all_delays(just_below_one);
  ASSERT_EQ(high.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint64_t base = bases[i].secs * 1'000'000'000 + bases[i].nanos;
    const std::uint64_t got = high[i].secs * 1'000'000'000 + high[i].nanos;
    // Twice the base is the ceiling, and the next check lets the delay fall short of it by at most
    // 2 ns of rounding.
    EXPECT_LE(got, 2 * base) << i;
    EXPECT_GE(got + 2, 2 * base) << i;
  }
  // The next base grows from the base, not from the stretched delay.
  EXPECT_EQ(all_delays(0.5)[1], TimeSpan::from_nanos(600'000'009));
}

TEST(RetrySchedule, FreshJitterStaysInTheUnitIntervalAndDiffersBetweenCalls) {
  JitterSource a = fresh_jitter_source();
  JitterSource b = fresh_jitter_source();
  bool differ = false;
  for (int i = 0; i < 10000; ++i) {
    const double u = a();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    if (u != b()) differ = true;
  }
  EXPECT_TRUE(differ);
  RetrySchedule schedule(RETRY_POLICY);
  const std::vector<TimeSpan> floor = {TimeSpan::from_millis(200), TimeSpan::from_millis(400),
                                       TimeSpan::from_millis(800), TimeSpan::from_millis(1600),
                                       TimeSpan::from_millis(3200)};
  for (std::size_t i = 0; i < 5; ++i) {
    const TimeSpan d = *schedule.next_delay();
    EXPECT_GE(d, floor[i]);
    // The upper bound is twice the floor plus 100 ns of slack for the float drift in the bases,
    // with nanoseconds past a second carried into secs: for 800 ms that is 1 s and 600'000'100 ns.
    EXPECT_LT(d, TimeSpan(floor[i].secs * 2 + (floor[i].nanos * 2ull) / 1'000'000'000,
                          static_cast<std::uint32_t>((floor[i].nanos * 2ull) % 1'000'000'000 + 100)));
  }
}

TEST(RetrySchedule, TheCapBindsAndAdditionsSaturate) {
  // 15 s doubled is 30 s, so the 20 s cap wins; a base already at the cap stays there.
  EXPECT_EQ(grow_base_delay(TimeSpan::from_secs(15), 2.0f, TimeSpan::from_secs(20)), TimeSpan::from_secs(20));
  EXPECT_EQ(grow_base_delay(TimeSpan::from_secs(20), 2.0f, TimeSpan::from_secs(20)), TimeSpan::from_secs(20));
  // The largest span a TimeSpan can hold; stretching it must saturate at that maximum instead of
  // wrapping.
  const TimeSpan huge{~std::uint64_t{0}, 999'999'999};
  EXPECT_EQ(stretch_delay(huge, 0.9), huge);
  // A fraction f gives the delay times (1 + f): 1 s at 0.25 is 1250 ms.
  EXPECT_EQ(stretch_delay(TimeSpan::from_secs(1), 0.25), TimeSpan::from_millis(1250));
}

TEST(RetrySchedule, WithoutJitterTheDelaysAreTheBases) {
  RetryPolicy policy = RETRY_POLICY;
  policy.jitter = false;
  // With jitter off, the source's fraction of 0.9 has no effect on the first delay.
  RetrySchedule schedule(policy, [] { return 0.9; });
  EXPECT_EQ(*schedule.next_delay(), TimeSpan::from_millis(200));
}

}  // namespace
}  // namespace zz::retry
