/*
 * Checks block_on with an Interruption: while the body runs, the call keeps asking a stop
 * predicate and, once that answers true, throws Interrupted. With the last field false the body is
 * cancelled and has ended before the throw; with it true the body is left to run on. Trace records
 * from inside the body what happened, and StopAfter is a predicate that turns true after a delay
 * and counts its calls. A note the body leaves with note_if_interrupted travels in the Interrupted
 * exception.
 */
#include "platform/runtime/block_on.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/sleep.hpp"
#include "support.hpp"

namespace zz::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Atomic because the body writes it on runtime threads while the test thread reads it.
struct Trace {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

// Sleeps for `span`, recording whether the sleep was cancelled and when the body ended.
awaitable<int> sleeper(TimeSpan span, std::shared_ptr<Trace> trace) {
  try {
    co_await sleep(span);
  } catch (...) {
    trace->cancelled = true;
    trace->finished = true;
    throw;
  }
  trace->finished = true;
  co_return 7;
}

// Asks to stop once `after` has passed since it was made, counting the times it is asked.
struct StopAfter {
  explicit StopAfter(std::chrono::milliseconds after) : at(std::chrono::steady_clock::now() + after) {}
  // Counts every question, whether or not it answers true.
  bool operator()() {
    ++asked;
    return std::chrono::steady_clock::now() >= at;
  }
  std::chrono::steady_clock::time_point at;
  int asked = 0;
};

TEST(BlockOnInterruption, AnAbortedBodyIsCancelledAndHasEndedWhenTheCallThrows) {
  auto trace = std::make_shared<Trace>();
  StopAfter requested(30ms);
  const Interruption stop{5ms, requested, false};
  const auto started = std::chrono::steady_clock::now();
  // An hour-long sleep, so only the interruption can end the call; the 2 s check shows that it
  // did.
  EXPECT_THROW(block_on(sleeper(TimeSpan::from_secs(3600), trace), &stop), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(trace->cancelled);
  EXPECT_TRUE(trace->finished);  // nothing of the body outlives the call
  // At least two questions show the predicate was asked again after a false answer, not only once.
  EXPECT_GE(requested.asked, 2);
}

// Never idle: hands the thread back to the executor over and over until cancelled.
awaitable<int> busy(std::shared_ptr<Trace> trace) {
  try {
    // Each pass reposts onto its own executor, so the body never waits on a timer, yet it is still
    // cancelled.
    for (;;) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  } catch (...) {
    trace->cancelled = true;
    throw;
  }
}

TEST(BlockOnInterruption, ABodyThatNeverWaitsIsStillAskedAndAborted) {
  auto trace = std::make_shared<Trace>();
  StopAfter requested(30ms);
  const Interruption stop{5ms, requested, false};
  EXPECT_THROW(block_on(busy(trace), &stop), Interrupted);
  EXPECT_TRUE(trace->cancelled);
}

TEST(BlockOnInterruption, ADetachedBodyRunsToItsEndAfterTheCallReturned) {
  auto trace = std::make_shared<Trace>();
  StopAfter requested(20ms);
  const Interruption stop{5ms, requested, true};
  EXPECT_THROW(block_on(sleeper(TimeSpan::from_millis(200), trace), &stop), Interrupted);
  EXPECT_FALSE(trace->finished);
  // Right after the throw the detached 200 ms sleep is still going; this waits up to 400 × 5 ms =
  // 2 s for it to end normally.
  for (int i = 0; i < 400 && !trace->finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(trace->finished);
  EXPECT_FALSE(trace->cancelled);
}

// The body leaves a note, which the interrupted call hands over.
awaitable<int> noting(std::shared_ptr<Trace> trace) {
  // The note is left before the long sleep, so it is already there when the interruption comes.
  co_await note_if_interrupted("left behind");
  co_return co_await sleeper(TimeSpan::from_secs(3600), trace);
}

TEST(BlockOnInterruption, TheNoteTheBodyLeftComesWithTheInterruption) {
  StopAfter requested(20ms);
  const Interruption stop{5ms, requested, false};
  try {
    block_on(noting(std::make_shared<Trace>()), &stop);
    ADD_FAILURE() << "not interrupted";
  } catch (const Interrupted& interrupted) {
    EXPECT_EQ(interrupted.note, "left behind");
  }
}

TEST(BlockOnInterruption, ACallThatIsNeverAskedToStopAnswersAsWithout) {
  auto trace = std::make_shared<Trace>();
  auto no = [] { return false; };
  const Interruption never{5ms, no, false};
  // The predicate is always false: the call gives the body's 7 after its 30 ms sleep, as block_on
  // without an Interruption would.
  EXPECT_EQ(block_on(sleeper(TimeSpan::from_millis(30), trace), &never), 7);
  EXPECT_FALSE(trace->cancelled);
}

}  // namespace
}  // namespace zz::rt
