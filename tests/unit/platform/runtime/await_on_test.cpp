/*
 * Checks await_on, which runs a child coroutine on a given strand from a parent and gives the
 * parent the child's value or exception. The helpers make each case observable: answer_on throws
 * if it is not on its strand, sleeping counts the cancellations it saw at its sleep, and parent_of
 * is the parent that does the await. The tests cover both block_on and spawn, forwarding of a
 * parent's abort to the child, and aborts that race the child's completion.
 */
#include "platform/runtime/await_on.hpp"

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/sleep.hpp"
#include "support.hpp"

namespace zz::rt::await_on_test {
namespace {

using boost::asio::awaitable;
using testing::outcome_of;
using Strand = boost::asio::strand<Runtime::Executor>;

Strand new_strand() { return boost::asio::make_strand(shared_runtime().executor()); }

awaitable<int> answer_on(Strand strand, int value) {
  // A returned value therefore proves the child ran on `strand`.
  if (!strand.running_in_this_thread()) throw std::logic_error("the child ran off its strand");
  co_return value;
}

awaitable<int> failing() {
  throw std::runtime_error("child failed");
  co_return 0;
}

awaitable<int> sleeping(TimeSpan span, int value, std::atomic<int>* cancelled) {
  try {
    co_await sleep(span);
  } catch (...) {
    if (cancelled) ++*cancelled;
    throw;
  }
  co_return value;
}

awaitable<int> parent_of(awaitable<int> child, Strand strand) { co_return co_await await_on(strand, std::move(child)); }

TEST(AwaitOn, RunsTheChildOnItsStrandAndHandsBackItsValueOrWhatItThrew) {
  Strand strand = new_strand();
  EXPECT_EQ(block_on(parent_of(answer_on(strand, 42), strand)), 42);
  auto out = outcome_of(spawn(parent_of(answer_on(strand, 7), strand)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value(), 7);
  EXPECT_THROW(block_on(parent_of(failing(), new_strand())), std::runtime_error);
}

TEST(AwaitOn, AbortingTheParentCancelsTheChildAtItsSuspensionPoint) {
  std::atomic<int> cancelled{0};
  Strand strand = new_strand();
  // An hour-long sleep, so only the abort can end the task; the 20 ms pause lets the child reach
  // its sleep first.
  auto task = spawn(parent_of(sleeping(TimeSpan::from_secs(3600), 1, &cancelled), strand));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  task.abort();
  EXPECT_TRUE(outcome_of(task).is_cancelled());
  // Exactly one count shows the abort reached the child's sleep and its exception went out through
  // the parent.
  EXPECT_EQ(cancelled.load(), 1);
}

// Aborts land at every moment around the child's completion: before, during and after it, which is
// where a cancellation forwarded to a freed signal crashes (or, under AddressSanitizer, reports).
TEST(AwaitOn, AbortsRacingTheChildsCompletionLoseNothingAndFreeNothingEarly) {
  // A fixed seed makes the pauses and the choice of which tasks to abort repeatable between runs.
  std::mt19937 random(12345);
  constexpr int kTasks = 3000;
  std::vector<JoinHandle<int>> tasks;
  std::vector<bool> aborted(kTasks, false);
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // The child sleeps 0 to 199 µs while an abort comes after 0 to 149 µs, so aborts fall before,
    // during and after completion. Each task gets its own strand.
    const auto pause = TimeSpan::from_nanos((random() % 200) * 1000);
    tasks.push_back(spawn(parent_of(sleeping(pause, i, nullptr), new_strand())));
    if (random() % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 150));
      tasks.back().abort();
      aborted[i] = true;
    }
  }
  int answered = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto out = outcome_of(tasks[i]);
    if (out.has_value()) {
      EXPECT_EQ(out.value(), i);
      ++answered;
    } else {
      EXPECT_TRUE(out.is_cancelled()) << "task " << i;
      EXPECT_TRUE(aborted[i]) << "task " << i << " was cancelled without an abort";
    }
  }
  // Tasks never aborted must answer, and so must aborted ones that had already finished.
  EXPECT_GT(answered, kTasks / 2);
}

}  // namespace
}  // namespace zz::rt::await_on_test
