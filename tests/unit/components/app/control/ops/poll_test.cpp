/*
 * Tests poll_until, which calls an async step until it answers, sleeping on a FakeClock between
 * calls and stopping at an attempt count or a timeout. Each test builds a fresh clock and a shared
 * call counter, then runs the poll to completion. It then checks the answer, the number of step
 * calls and the exact sleeps the clock recorded, so the pacing between steps is pinned as well as
 * the outcome.
 */
#include "components/app/control/ops/poll.hpp"

#include <gtest/gtest.h>

#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::control::testing {
namespace {

// A step that answers on its `answer_on`-th call (never when 0) and counts its calls.
std::function<boost::asio::awaitable<std::optional<int>>()> counting_step(std::shared_ptr<int> calls, int answer_on) {
  // The outer lambda holds the counter and the target. A coroutine lambda's captures die with the
  // lambda object once it returns its awaitable, so both are passed as parameters of an
  // immediately invoked inner coroutine, whose frame keeps its own copies across suspension.
  return [calls, answer_on] {
    return [](std::shared_ptr<int> n, int on) -> boost::asio::awaitable<std::optional<int>> {
      ++*n;
      // The count is compared after it is incremented, so answer_on 3 answers on the third call,
      // and 0 can never match because the first call already sees 1.
      co_return *n == on ? std::optional<int>(*n) : std::nullopt;
    }(calls, answer_on);
  };
}

TEST(PollUntil, AnswersAtTheFirstAnswerSleepingBetweenSteps) {
  auto clock = std::make_shared<FakeClock>();
  auto calls = std::make_shared<int>(0);
  auto end = run(poll_until<int>(clock, PollLimit{.attempts = 5, .interval = TimeSpan::from_secs(2)},
                                 counting_step(calls, 3)));
  EXPECT_EQ(end.answer, 3);
  // Three calls take two 2 s sleeps between them, and no sleep follows the answering call.
  EXPECT_EQ(clock->sleeps, (std::vector<TimeSpan>{TimeSpan::from_secs(2), TimeSpan::from_secs(2)}));
}

TEST(PollUntil, GivesUpAfterItsAttemptsWithoutSleepingAfterTheLast) {
  auto clock = std::make_shared<FakeClock>();
  auto calls = std::make_shared<int>(0);
  auto end = run(poll_until<int>(clock, PollLimit{.attempts = 3, .interval = TimeSpan::from_secs(1)},
                                 counting_step(calls, 0)));
  EXPECT_FALSE(end.answer);
  EXPECT_EQ(*calls, 3);
  // Three calls need only two sleeps, since the attempt limit stops the loop before a third sleep.
  EXPECT_EQ(clock->sleeps.size(), 2u);
}

// No attempt count is set here, so only the timeout bounds the loop. It is checked only after a
// step, which lets that step run past the deadline.
TEST(PollUntil, GivesUpOnceTheTimeoutHasPassedAfterAStep) {
  auto clock = std::make_shared<FakeClock>();
  auto calls = std::make_shared<int>(0);
  const PollLimit limit{.timeout = TimeSpan::from_secs(5), .interval = TimeSpan::from_secs(2)};
  auto end = run(poll_until<int>(clock, limit, counting_step(calls, 0)));
  EXPECT_FALSE(end.answer);
  EXPECT_EQ(*calls, 4);  // after 0, 2, 4 and 6 seconds
  // Elapsed is read from the fake clock, so it is the sum of three 2 s sleeps. The step at 4 s is
  // under 5 s, so the poll sleeps again; the step at 6 s is past 5 s, so it stops.
  EXPECT_EQ(end.elapsed, TimeSpan::from_secs(6));
}

TEST(PollUntil, TakesItsFastSleepsFirst) {
  auto clock = std::make_shared<FakeClock>();
  auto calls = std::make_shared<int>(0);
  // The first three sleeps use fast_interval and the rest use interval.
  const PollLimit limit{.attempts = 6,
                        .interval = TimeSpan::from_secs(5),
                        .fast_sleeps = 3,
                        .fast_interval = TimeSpan::from_secs(1)};
  auto end = run(poll_until<int>(clock, limit, counting_step(calls, 6)));
  EXPECT_EQ(end.answer, 6);
  const auto s1 = TimeSpan::from_secs(1), s5 = TimeSpan::from_secs(5);
  // Answering on the sixth call takes five sleeps: three fast ones of 1 s, then two at the normal
  // 5 s.
  EXPECT_EQ(clock->sleeps, (std::vector<TimeSpan>{s1, s1, s1, s5, s5}));
}

}  // namespace
}  // namespace zz::control::testing
