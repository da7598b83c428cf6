/*
 * Exercises tasks on the shared runtime from the outside: each test starts a coroutine with spawn
 * (or spawn_state for the bare shared state), then drives or inspects it from the test thread
 * through outcome_of, block_on, latches and one-shot channels. The task and the test share
 * atomics, latches and channel ends by pointer, shared_ptr or move, so the test can watch progress
 * without joining. Most tests fix an order of steps: abort before taking the outcome, on_complete
 * plus a latch before try_take, a channel send only after callbacks are registered.
 */
#include "platform/runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/spawn_blocking.hpp"
#include "support.hpp"

namespace zz::rt::task_test {
namespace {

using boost::asio::awaitable;
using testing::outcome_of;

// Polls once a millisecond with no deadline, so a task that never reaches at_least hangs the test
// instead of failing it.
void wait_until(const std::atomic<int>& value, int at_least) {
  while (value.load() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The loop suspends in a 1 ms sleep each round; the round count read after the outcome must be
// unchanged 20 ms later, so the cancelled coroutine is never resumed.
TEST(Spawn, AbortedLoopStopsAtItsNextSuspensionPoint) {
  std::atomic<int> rounds{0};
  auto task = spawn([](std::atomic<int>* rounds) -> awaitable<void> {
    for (;;) {
      ++*rounds;
      co_await sleep(TimeSpan::from_millis(1));
    }
  }(&rounds));
  // Three rounds ensure the loop has suspended and resumed before the abort arrives.
  wait_until(rounds, 3);
  task.abort();
  auto out = outcome_of(task);
  ASSERT_TRUE(out.is_cancelled());
  // The description embeds the numeric id, so a task with id 12 reads "task 12 was cancelled".
  EXPECT_EQ(out.cancelled().describe(), "task " + std::to_string(task.id()) + " was cancelled");
  const int at_end = rounds.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rounds.load(), at_end);
}

// The task spins on a worker without suspending while the abort is requested; stage 2 still being
// stored shows the abort only lands at the co_await, and stage 3 is never reached.
TEST(Spawn, AbortWaitsForTheSuspensionPointInsteadOfCuttingCodeShort) {
  std::atomic<int> stage{0};
  std::atomic<bool> go{false};
  auto task = spawn([](std::atomic<int>* stage, std::atomic<bool>* go) -> awaitable<void> {
    stage->store(1);
    while (!go->load()) std::this_thread::yield();  // runs on, abort requested meanwhile
    stage->store(2);
    co_await sleep(TimeSpan::from_secs(3600));
    stage->store(3);
  }(&stage, &go));
  wait_until(stage, 1);
  task.abort();
  // Releasing the spin only after abort guarantees the request is already pending when the
  // coroutine reaches its sleep.
  go = true;
  EXPECT_TRUE(outcome_of(task).is_cancelled());
  EXPECT_EQ(stage.load(), 2);
}

// Detach empties the handle and the handle then leaves scope, yet 42 still arrives, so neither
// detaching nor destroying a detached handle stops the task.
TEST(Spawn, DetachedTaskRunsToItsAnswer) {
  auto [tx, rx] = OneShot<int>::make();
  {
    auto task = spawn([](OneShot<int>::Sender tx) -> awaitable<void> {
      co_await sleep(TimeSpan::from_millis(10));
      tx.send(42);
    }(std::move(tx)));
    task.detach();
    EXPECT_FALSE(task.valid());
  }
  EXPECT_EQ(block_on(rx.receive()), 42);
}

// The handle is a temporary destroyed at the end of the statement; the task must still deliver 7.
TEST(Spawn, DroppedHandleDoesNotAbort) {
  auto [tx, rx] = OneShot<int>::make();
  spawn([](OneShot<int>::Sender tx) -> awaitable<void> {
    co_await sleep(TimeSpan::from_millis(10));
    tx.send(7);
  }(std::move(tx)));
  EXPECT_EQ(block_on(rx.receive()), 7);
}

// The panic is raised after a suspension, so it is stored as the task's outcome rather than thrown
// from spawn; into_value rethrows it with its text.
TEST(Spawn, PanicCrossesToTheJoin) {
  auto task = spawn([]() -> awaitable<int> {
    co_await sleep(TimeSpan::from_millis(1));
    panic("lost invariant");
  }());
  auto out = outcome_of(task);
  ASSERT_TRUE(out.is_panic());
  try {
    std::move(out).into_value();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "lost invariant");
  }
}

// Joining from inside a coroutine: inner yields 5, and the cancelled doomed outcome makes
// into_value throw a Panic prefixed to the cancellation text; 5 * 10 = 50 shows both paths ran,
// while -1 would mean no throw.
TEST(Spawn, JoinInsideATaskCarriesValueAndCancellation) {
  auto inner = spawn([]() -> awaitable<int> { co_return 5; }());
  auto doomed = spawn([]() -> awaitable<int> {
    co_await sleep(TimeSpan::from_secs(3600));
    co_return 0;
  }());
  doomed.abort();
  // Handles go by pointer; they outlive the coroutine because block_on returns before the test's
  // locals are destroyed.
  auto outer = [](const JoinHandle<int>* inner, const JoinHandle<int>* doomed) -> awaitable<int> {
    const int v = (co_await inner->join()).value();
    auto lost = co_await doomed->join();
    try {
      std::move(lost).into_value();
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), "a task on the shared runtime ended without a result: task " +
                                           std::to_string(doomed->id()) + " was cancelled");
      co_return v * 10;
    }
    co_return -1;
  };
  EXPECT_EQ(block_on(outer(&inner, &doomed)), 50);
}

TEST(Spawn, OutcomeIsTakenOnce) {
  auto task = spawn([]() -> awaitable<int> { co_return 3; }());
  std::latch done(1);
  task.on_complete([&done] { done.count_down(); });
  done.wait();
  auto first = task.try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), 3);
  EXPECT_FALSE(task.try_take().has_value());
  // The outcome is gone after the first take, so joining afterwards throws instead of repeating
  // it.
  EXPECT_THROW(outcome_of(task), Panic);
}

// Anything but a Panic with exactly this text is recorded as a non-fatal failure, so the remaining
// cases still run.
void expect_take_panics(detail::TaskState<int>& task, const std::string& text) {
  try {
    task.take_value();
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), text);
  }
}

// The bindings take a finished task's value without an Outcome: it must answer as into_value does,
// once.
TEST(Spawn, ValueTakenDirectlyAnswersAsIntoValueWouldAndOnce) {
  // Each case pairs a body with whether to abort it before completion and a check run once the
  // state has finished.
  struct Case {
    const char* name;
    std::function<awaitable<int>()> body;
    bool abort;
    std::function<void(detail::TaskState<int>&)> check;
  };
  const Case cases[] = {
      {"value", []() -> awaitable<int> { co_return 7; }, false,
       [](detail::TaskState<int>& t) { EXPECT_EQ(t.take_value(), std::optional<int>(7)); }},
      {"panic", []() -> awaitable<int> {
         panic("broken");
         co_return 0;
       }, false,
       [](detail::TaskState<int>& t) { expect_take_panics(t, "broken"); }},
      {"cancelled", []() -> awaitable<int> {
         co_await sleep(TimeSpan::from_secs(3600));
         co_return 0;
       }, true,
       [](detail::TaskState<int>& t) {
         expect_take_panics(t, "a task on the shared runtime ended without a result: task " + std::to_string(t.id()) +
                                   " was cancelled");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare shared state, as the bindings see it, without a JoinHandle around it.
    auto state = detail::spawn_state(c.body());
    // Aborting right away ends the hour-long sleep so the cancelled case finishes promptly.
    if (c.abort) state->abort();
    std::latch done(1);
    state->on_complete([&done] { done.count_down(); });
    done.wait();
    c.check(*state);
    // A second take yields nullopt rather than throwing again, even after a panic or cancellation
    // was taken.
    EXPECT_EQ(state->take_value(), std::nullopt);
  }
}

TEST(Spawn, OnCompleteFiresExactlyOnceEach) {
  auto [tx, rx] = OneShot<int>::make();
  auto task = spawn([](OneShot<int>::Receiver rx) -> awaitable<int> {
    // An empty receive maps to -1, so 9 proves the sent value got through.
    co_return (co_await rx.receive()).value_or(-1);
  }(std::move(rx)));
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> on_runtime{false};
  std::latch done(1);
  task.on_complete([&] { ++first; });
  task.on_complete([&] {
    ++second;
    on_runtime = on_runtime_thread();
    done.count_down();
  });
  // The task waits on the channel, so it cannot have finished before the send.
  EXPECT_FALSE(task.is_finished());
  tx.send(9);
  done.wait();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(on_runtime.load());

  // Registered after the end: runs at once, here.
  const auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  // Registered after the end, the callback runs synchronously inside on_complete; it does not
  // consume the outcome, so try_take still returns 9.
  task.on_complete([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, here);
  EXPECT_EQ(task.try_take()->value(), 9);
}

TEST(Spawn, TaskIdsAreUnique) {
  auto a = spawn([]() -> awaitable<void> { co_return; }());
  auto b = spawn([]() -> awaitable<void> { co_return; }());
  EXPECT_NE(a.id(), b.id());
  EXPECT_TRUE(outcome_of(a).has_value());
  EXPECT_TRUE(outcome_of(b).has_value());
}

TEST(SpawnBlocking, RunsOnTheBlockingPoolAndCarriesValueAndPanic) {
  auto where = []() -> awaitable<bool> {
    // A runtime thread that is not a worker is a blocking-pool thread.
    std::function<bool()> job = [] { return on_runtime_thread() && !on_worker_thread(); };
    co_return co_await spawn_blocking(std::move(job));
  };
  EXPECT_TRUE(block_on(where()));
  auto failing = []() -> awaitable<void> {
    std::function<void()> job = [] { panic("disk gone"); };
    co_await spawn_blocking(std::move(job));
  };
  try {
    block_on(failing());
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "disk gone");
  }
}

// Abort ends the awaiting task while the job is still held on the latch, so finished stays false;
// the job owns shared_ptrs so it can outlive this test body, and the final count_down lets it
// finish.
TEST(SpawnBlocking, AbortEndsTheWaitWhileTheJobRunsOn) {
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn([](std::shared_ptr<std::latch> release, std::shared_ptr<std::atomic<bool>> finished)
                        -> awaitable<int> {
    // Named first: g++ 12 destroys a closure temporary inside a co_await expression twice.
    std::function<int()> job = [release, finished] {
      release->wait();
      *finished = true;
      return 1;
    };
    co_return co_await spawn_blocking(std::move(job));
  }(release, finished));
  task.abort();
  EXPECT_TRUE(outcome_of(task).is_cancelled());
  EXPECT_FALSE(finished->load());
  release->count_down();
}

TEST(Sleep, WaitsAndAHugeSpanDoesNotWrapAround) {
  EXPECT_NO_THROW(block_on(sleep(TimeSpan::from_millis(2))));
  // The largest span, all-ones seconds plus 999999999 ns; the task must still be pending after 20
  // ms, so the deadline did not wrap to an earlier time.
  auto forever = spawn(sleep(TimeSpan{~std::uint64_t{0}, 999'999'999}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(forever.is_finished());
  forever.abort();
  EXPECT_TRUE(outcome_of(forever).is_cancelled());
}

}  // namespace
}  // namespace zz::rt::task_test
