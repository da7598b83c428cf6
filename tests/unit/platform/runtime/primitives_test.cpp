/*
 * Checks the runtime's async primitives AsyncMutex, Watch, OneShot, Channel and JoinSet, driven
 * from spawned tasks, plain threads and block_on on the test thread. Many tests park a task in a
 * wait with let_tasks_park, change the state under it, then read its result with outcome_of. Two
 * rules recur: an aborted wait ends cancelled and costs no value or turn, and a poll whose
 * PollTicket is forgotten after a wake passes that wake to the next waiter.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/watch.hpp"
#include "support.hpp"

namespace zz::rt::primitives_test {
namespace {

using boost::asio::awaitable;
using testing::count_reaches;
using testing::outcome_of;

// Gives spawned tasks time to reach their wait. The tests hold whether or not they got there; the
// pause only makes the interesting interleaving the likely one.
void let_tasks_park() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// --- AsyncMutex ---

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  AsyncMutex mutex;
  // try_lock gives an optional guard; an empty one means the mutex was held.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // unlock releases before the guard is destroyed and leaves it owning nothing.
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  int total = 0;  // guarded by `mutex` only
  bool overlap = false;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    // Sixteen tasks each do 20 read-suspend-write increments under the lock.
    tasks.push_back(spawn([](AsyncMutex* m, std::atomic<int>* inside, int* total, bool* overlap) -> awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto guard = co_await m->lock();
        // A nonzero count on entry means another task was inside at the same time.
        if (inside->fetch_add(1) != 0) *overlap = true;
        const int seen = *total;
        // A zero-length sleep is still a suspension point, where another task would get in if the
        // lock did not exclude it; the write after it would then lose increments and total would
        // fall below 320.
        co_await sleep(TimeSpan{});
        *total = seen + 1;
        inside->fetch_sub(1);
      }
    }(&mutex, &inside, &total, &overlap)));
  }
  for (auto& t : tasks) EXPECT_TRUE(outcome_of(t).has_value());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(total, 16 * 20);
}

TEST(AsyncMutex, CancelledWaiterDoesNotCostTheNextOneItsTurn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto locker = [](AsyncMutex* m) -> awaitable<int> {
    auto guard = co_await m->lock();
    co_return 1;
  };
  // `cancelled` queues for the lock first and `next` behind it, then the first is aborted while
  // still waiting.
  auto cancelled = spawn(locker(&mutex));
  let_tasks_park();
  auto next = spawn(locker(&mutex));
  let_tasks_park();
  cancelled.abort();
  EXPECT_TRUE(outcome_of(cancelled).is_cancelled());
  held.reset();
  // Releasing the held guard must hand the turn past the aborted waiter to `next`.
  EXPECT_EQ(outcome_of(next).value(), 1);
  EXPECT_TRUE(mutex.try_lock().has_value());  // and the guard of `next` let it go
}

// --- Watch ---

TEST(Watch, SendWakesEveryWaiterWithTheNewVersion) {
  // A Watch starts at version 0; each spawned copy shares its value and version.
  Watch<std::string> watch("idle");
  std::vector<JoinHandle<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn([](Watch<std::string> w) -> awaitable<std::string> {
      // changed(0) waits until the version passes 0 and returns the version it saw.
      const auto version = co_await w.changed(0);
      co_return w.get() + "@" + std::to_string(version);
    }(watch)));
  }
  let_tasks_park();
  watch.send("busy");
  // All three waiters see the value and version 1 from the single send.
  for (auto& w : waiters) EXPECT_EQ(outcome_of(w).value(), "busy@1");
  // Already past the version seen: no wait at all.
  EXPECT_EQ(block_on(watch.changed(0)), 1u);
  EXPECT_EQ(watch.snapshot(), std::make_pair(std::string("busy"), std::uint64_t{1}));
}

TEST(Watch, ConcurrentModificationsCompose) {
  Watch<int> count(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread changes its own copy of `count`; the copies share state, so every increment
    // lands on the same value.
    threads.emplace_back([count]() mutable {
      for (int k = 0; k < 100; ++k) count.modify([](int& c) { ++c; });
    });
  }
  // Waits for all 800 increments before joining the threads.
  block_on(count_reaches(count, 800));
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.get(), 800);
  // Each modify bumps the version by one, so 800 calls give version 800.
  EXPECT_EQ(count.version(), 800u);
}

TEST(Watch, AbortedWaiterEndsCancelled) {
  Watch<int> watch(0);
  auto waiter = spawn(watch.changed(0));
  let_tasks_park();
  waiter.abort();
  EXPECT_TRUE(outcome_of(waiter).is_cancelled());
  // A send after the waiter was aborted still goes through and advances the version.
  watch.send(1);
  EXPECT_EQ(watch.version(), 1u);
}

// --- OneShot ---

TEST(OneShot, DeliversTheValueToAWaitingReceiver) {
  auto [tx, rx] = OneShot<std::string>::make();
  auto receiver = spawn(rx.receive());
  let_tasks_park();
  // send returns true because the value reached a live receiver.
  EXPECT_TRUE(tx.send("ready"));
  EXPECT_EQ(outcome_of(receiver).value(), "ready");
}

TEST(OneShot, DroppedSenderClosesTheReceiver) {
  auto [tx, rx] = OneShot<int>::make();
  auto receiver = spawn(rx.receive());
  let_tasks_park();
  { auto gone = std::move(tx); }
  // Dropping the sender wakes the receiver with nullopt, and afterwards ready is true.
  EXPECT_EQ(outcome_of(receiver).value(), std::nullopt);
  EXPECT_TRUE(rx.ready());
}

TEST(OneShot, SendToADroppedReceiverFails) {
  auto [tx, rx] = OneShot<int>::make();
  { auto gone = std::move(rx); }
  // With the receiver gone, send returns false.
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveLeavesTheValueForTheNext) {
  auto [tx, rx] = OneShot<int>::make();
  auto first = spawn(rx.receive());
  let_tasks_park();
  first.abort();
  EXPECT_TRUE(outcome_of(first).is_cancelled());
  // The aborted receive took nothing, and nothing has been sent yet.
  EXPECT_FALSE(rx.try_receive().has_value());
  tx.send(4);
  EXPECT_EQ(block_on(rx.receive()), 4);
}

// --- Channel ---

TEST(Channel, CloseKeepsBufferedValuesThenEnds) {
  auto [tx, rx] = Channel<int>::make(3);
  // Capacity 3 takes exactly three values without waiting; the fourth try_send reports full.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.try_send(int(i)), TrySend::sent);
  int extra = 4;
  EXPECT_EQ(tx.try_send(std::move(extra)), TrySend::full);
  tx.close();
  // After close, send completes with false and try_send reports closed, but the three buffered
  // values are still received before receive ends with nullopt.
  EXPECT_FALSE(block_on(tx.send(5)));
  EXPECT_EQ(tx.try_send(6), TrySend::closed);
  std::vector<int> got;
  while (auto v = block_on(rx.receive())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, ThePollersHintFollowsWhatIsThereToReceive) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_FALSE(rx.may_receive());
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // may_receive follows the buffer: true while a value waits, false once it is taken.
  EXPECT_TRUE(rx.may_receive());
  ASSERT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.may_receive());
  ASSERT_EQ(tx.try_send(2), TrySend::sent);
  ASSERT_EQ(tx.try_send(3), TrySend::sent);
  ASSERT_EQ(rx.try_receive(), 2);
  EXPECT_TRUE(rx.may_receive());
  ASSERT_EQ(rx.try_receive(), 3);
  EXPECT_FALSE(rx.may_receive());
  tx.close();
  EXPECT_TRUE(rx.may_receive());  // the end is there to receive
}

TEST(Channel, FullChannelHoldsTheSenderUntilThereIsRoom) {
  auto [tx, rx] = Channel<int>::make(1);
  // Capacity 1 keeps the producer waiting on most of its 50 sends; each completed send adds 1 to
  // `sent` through its bool result.
  auto producer = spawn([](Channel<int>::Sender tx) -> awaitable<int> {
    int sent = 0;
    for (int i = 0; i < 50; ++i) sent += co_await tx.send(int(i));
    co_return sent;
  }(tx));
  { auto last = std::move(tx); }  // the producer's copy is now the only sender
  std::vector<int> got;
  while (auto v = block_on(rx.receive())) got.push_back(*v);
  // The read loop ended because the producer's sender, the last one, was dropped when the producer
  // finished.
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(outcome_of(producer).value(), 50);
}

TEST(Channel, DroppedReceiverReleasesABlockedSender) {
  auto [tx, rx] = Channel<int>::make(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  auto blocked = spawn(tx.send(2));
  let_tasks_park();
  { auto gone = std::move(rx); }
  // Dropping the receiver completes the waiting send with false.
  EXPECT_EQ(outcome_of(blocked).value(), false);
}

TEST(Channel, ASenderHearsOnceThatItsReceiverLeft) {
  auto [tx, rx] = Channel<int>::make(1);
  std::atomic<int> heard{0};
  tx.on_receiver_gone([&] { ++heard; });
  EXPECT_EQ(heard.load(), 0);
  { auto gone = std::move(rx); }
  EXPECT_EQ(heard.load(), 1);
  // Registered after the receiver left: called at once.
  tx.on_receiver_gone([&] { ++heard; });
  EXPECT_EQ(heard.load(), 2);
}

TEST(Channel, APolledReceiveIsWokenTakesOnlyWhatItAnswersAndPassesOnAWakeItDropped) {
  auto [tx, rx] = Channel<int>::make(1);
  std::atomic<int> woken{0};
  PollTicket ticket;
  // The first poll finds nothing and registers the waker under `ticket`; the try_send below wakes
  // it at once.
  EXPECT_FALSE(rx.poll_receive([&] { ++woken; }, ticket).has_value());
  ASSERT_EQ(tx.try_send(7), TrySend::sent);
  EXPECT_EQ(woken.load(), 1);
  // Woken, then given up before polling again: the value stays and the wake-up goes on.
  PollTicket other;
  std::atomic<int> other_woken{0};
  auto waiting = spawn(rx.receive());
  let_tasks_park();
  // Forgetting the woken ticket passes the wake to the spawned receive, which then takes the 7.
  rx.forget(ticket);
  EXPECT_EQ(outcome_of(waiting).value(), std::optional<int>(7));
  EXPECT_FALSE(rx.poll_receive([&] { ++other_woken; }, other).has_value());
  tx.close();
  // close wakes the poller registered under `other`.
  EXPECT_EQ(other_woken.load(), 1);
  auto end = rx.poll_receive([] {}, other);
  ASSERT_TRUE(end.has_value());
  // The outer value means the poll answered; the empty inner value is the end of the channel.
  EXPECT_FALSE(end->has_value());
}

TEST(AsyncMutex, APolledLockWaitsForTheReleaseAndAForgottenWakeGoesToTheNextWaiter) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<int> woken{0};
  PollTicket ticket;
  // The poll queues for the lock ahead of the spawned task below.
  EXPECT_FALSE(mutex.poll_lock([&] { ++woken; }, ticket).has_value());
  auto next = spawn([](AsyncMutex& m) -> awaitable<int> {
    auto g = co_await m.lock();
    co_return 1;
  }(mutex));
  let_tasks_park();
  held->unlock();
  EXPECT_EQ(woken.load(), 1);
  // The release woke the poller and kept the turn for it, so `next` is still waiting.
  EXPECT_FALSE(next.is_finished());
  mutex.forget(ticket);  // the poller never comes back for its turn
  EXPECT_EQ(outcome_of(next).value(), 1);
  // Once `next` has returned and its guard is gone, a poll with the same ticket gets the lock at
  // once.
  EXPECT_TRUE(mutex.poll_lock([] {}, ticket).has_value());
}

TEST(Channel, CancellationLosesNothing) {
  auto [tx, rx] = Channel<int>::make(1);
  // A receive cancelled before a value arrives: the value goes to the next receive.
  auto early = spawn(rx.receive());
  let_tasks_park();
  early.abort();
  EXPECT_TRUE(outcome_of(early).is_cancelled());
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // A send cancelled while the channel is full never queues its value.
  auto stuck = spawn(tx.send(2));
  let_tasks_park();
  stuck.abort();
  EXPECT_TRUE(outcome_of(stuck).is_cancelled());
  // Only the value 1 is there; the aborted send of 2 left nothing behind.
  EXPECT_EQ(block_on(rx.receive()), 1);
  EXPECT_FALSE(rx.try_receive().has_value());
}

// --- JoinSet ---

TEST(JoinSet, JoinsInTheOrderTasksFinish) {
  auto [tx_a, rx_a] = OneShot<int>::make();
  auto [tx_b, rx_b] = OneShot<int>::make();
  JoinSet<int> set;
  // Each task finishes only when its OneShot gets a value.
  auto gated = [](OneShot<int>::Receiver rx) -> awaitable<int> { co_return (co_await rx.receive()).value(); };
  set.spawn(gated(std::move(rx_a)));
  set.spawn(gated(std::move(rx_b)));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.try_join_next().has_value());
  tx_b.send(2);
  // b's value arrives first, so its task is joined first although it was spawned second.
  EXPECT_EQ(block_on(set.join_next())->value(), 2);
  tx_a.send(1);
  EXPECT_EQ(block_on(set.join_next())->value(), 1);
  EXPECT_TRUE(set.empty());
  // An empty set answers join_next with nullopt at once.
  EXPECT_FALSE(block_on(set.join_next()).has_value());
}

TEST(JoinSet, AbortAllEndsEveryTaskCancelled) {
  JoinSet<void> set;
  for (int i = 0; i < 4; ++i) set.spawn(sleep(TimeSpan::from_secs(3600)));
  // All four hour-long sleeps are aborted, and join_next reports each as cancelled before it ends
  // with nullopt.
  set.abort_all();
  int cancelled = 0;
  while (auto out = block_on(set.join_next())) cancelled += out->is_cancelled();
  EXPECT_EQ(cancelled, 4);
}

TEST(JoinSet, DestructionAbortsTheTasks) {
  Watch<int> ended(0);
  {
    JoinSet<void> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([](Watch<int> ended) -> awaitable<void> {
        // OnExit's destructor runs when the task's coroutine frame is destroyed, so `ended` counts
        // the tasks that have ended.
        struct OnExit {
          Watch<int> w;
          ~OnExit() { w.modify([](int& c) { ++c; }); }
        } on_exit{ended};
        co_await sleep(TimeSpan::from_secs(3600));
      }(ended));
    }
    let_tasks_park();
  }
  // Leaving the scope destroyed the set, aborting its three sleeps; this waits for all three to
  // end.
  block_on(count_reaches(ended, 3));
  EXPECT_EQ(ended.get(), 3);
}

}  // namespace
}  // namespace zz::rt::primitives_test
