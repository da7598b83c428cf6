/*
 * Checks with_deadline, which gives the body's value if the body ends within the limit and an
 * empty result otherwise, cancelling the body at its suspension point. The bodies are a timed
 * sleep, a cancellable sleep and a wait for an AsyncMutex. The last test checks that aborting the
 * caller also cancels the body.
 */
#include "platform/runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/runtime/block_on.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<int> after(std::chrono::milliseconds wait, int value) {
  auto sleeping = sleep(TimeSpan::from_chrono(wait));
  co_await std::move(sleeping);
  co_return value;
}

// Sleeps, and records whether it was cancelled at its suspension point.
boost::asio::awaitable<int> cancellable(std::shared_ptr<std::atomic<int>> state) {
  try {
    auto sleeping = sleep(TimeSpan::from_secs(30));
    co_await std::move(sleeping);
    state->store(1);
  } catch (const boost::system::system_error&) {
    state->store(2);
    throw;
  }
  co_return 0;
}

boost::asio::awaitable<int> locked(std::shared_ptr<AsyncMutex> mutex) {
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
  co_return 5;
}

TEST(WithDeadline, GivesTheValueOfABodyThatEndsInTime) {
  auto value = block_on(with_deadline(TimeSpan::from_secs(5), after(10ms, 42)));
  EXPECT_EQ(value, 42);
}

TEST(WithDeadline, AnswersAtTheLimitAndCancelsTheBodyAtItsSuspensionPoint) {
  auto state = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  auto value = block_on(with_deadline(TimeSpan::from_millis(100), cancellable(state)));
  EXPECT_FALSE(value);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The body's cancellation may be seen after with_deadline answers, so this polls for up to 200 ×
  // 5 ms.
  for (int i = 0; i < 200 && state->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state->load(), 2);
}

TEST(WithDeadline, AWaitForAHeldMutexGivesUpWithoutTakingIt) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(block_on(with_deadline(TimeSpan::from_millis(50), locked(mutex))));
  held.reset();
  // A second lock succeeding shows the timed-out waiter did not take the mutex and leave it held.
  EXPECT_EQ(block_on(with_deadline(TimeSpan::from_secs(5), locked(mutex))), 5);
}

TEST(WithDeadline, AbortingTheCallerCancelsTheBody) {
  auto state = std::make_shared<std::atomic<int>>(0);
  // The 60 s limit is far past the 50 ms pause, so the abort, not the limit, ends the task.
  auto task = spawn(with_deadline(TimeSpan::from_secs(60), cancellable(state)));
  std::this_thread::sleep_for(50ms);
  task.abort();
  auto outcome = block_on(task.join());
  EXPECT_TRUE(outcome.is_cancelled());
  for (int i = 0; i < 200 && state->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state->load(), 2);
}

}  // namespace
}  // namespace zz::rt
