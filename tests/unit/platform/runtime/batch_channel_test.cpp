/*
 * Checks BatchChannel, where a sender buffers values, each weighted by a function given to make,
 * and a receiver takes everything buffered as one batch in send order. A waiting receiver is woken
 * by flush or by the value that brings the weight up to the bound, and a send waits while the
 * buffer is at the bound until the receiver takes it. The tests also cover the end when the last
 * sender goes, a receiver going away, polled receives with tickets, and cancelled receives.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/batch_channel.hpp"
#include "support.hpp"

namespace zz::rt::batch_channel_test {
namespace {

using boost::asio::awaitable;
using testing::outcome_of;

using Strings = BatchChannel<std::string>;

// The weight function: each string weighs its length, so the bounds below count characters.
std::size_t length(const std::string& s) { return s.size(); }

std::vector<std::string> as_vector(const Strings::Batch& batch) { return {batch.begin(), batch.end()}; }

// Gives spawned tasks time to reach their wait; the tests hold either way.
void let_tasks_park() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The bound is 10 and "ab" plus "cd" weigh 4, so the sends alone never wake the receiver.
TEST(BatchChannel, BelowTheBoundAWaitingReceiverIsWokenByTheFlushAndTakesEverythingInOrder) {
  auto [tx, rx] = Strings::make(10, length);
  auto receiving = spawn(rx.receive_all());
  let_tasks_park();
  EXPECT_TRUE(block_on(tx.send("ab")));
  EXPECT_TRUE(block_on(tx.send("cd")));
  let_tasks_park();
  EXPECT_FALSE(receiving.is_finished());  // no hand-over per value
  tx.flush();
  EXPECT_EQ(as_vector(outcome_of(receiving).value()), (std::vector<std::string>{"ab", "cd"}));
  // A receiver that comes by takes what is there without a flush.
  EXPECT_TRUE(block_on(tx.send("ef")));
  // may_receive answers whether values are buffered; once they are taken, both it and
  // try_receive_all report nothing.
  EXPECT_TRUE(rx.may_receive());
  EXPECT_EQ(as_vector(rx.try_receive_all()), std::vector<std::string>{"ef"});
  EXPECT_FALSE(rx.may_receive());
  EXPECT_TRUE(rx.try_receive_all().empty());
}

TEST(BatchChannel, TheValueThatReachesTheBoundWakesTheReceiverAndTheSenderWaitsUntilItTakes) {
  auto [tx, rx] = Strings::make(6, length);
  auto receiving = spawn(rx.receive_all());
  let_tasks_park();
  EXPECT_TRUE(block_on(tx.send("abcd")));
  EXPECT_TRUE(block_on(tx.send("efgh")));  // 8 >= 6: a full batch
  EXPECT_EQ(as_vector(outcome_of(receiving).value()), (std::vector<std::string>{"abcd", "efgh"}));
  EXPECT_TRUE(block_on(tx.send("0123456")));  // a value over the bound still goes, alone
  // The 7-character value put the buffer over the bound, so the next send waits until
  // try_receive_all below empties it and then completes with true.
  EXPECT_FALSE(tx.has_room());
  auto blocked = spawn(tx.send("x"));
  let_tasks_park();
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(as_vector(rx.try_receive_all()), std::vector<std::string>{"0123456"});
  EXPECT_TRUE(outcome_of(blocked).value());
  EXPECT_TRUE(tx.has_room());
}

TEST(BatchChannel, TheEndKeepsWhatIsBufferedAndThenAnswersEmptyBatches) {
  auto [tx, rx] = Strings::make(100, length);
  EXPECT_TRUE(block_on(tx.send("a")));
  EXPECT_TRUE(block_on(tx.send("b")));
  { auto last = std::move(tx); }
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(as_vector(block_on(rx.receive_all())), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.finished());
  EXPECT_TRUE(block_on(rx.receive_all()).empty());
  PollTicket ticket;
  // After the end a poll answers at once with an empty batch, so its waker is never needed.
  auto end = rx.poll_receive_all([] {}, ticket);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
}

TEST(BatchChannel, AProducerFasterThanItsReaderIsHeldAtTheBoundAndNothingIsLostOrReordered) {
  constexpr int kValues = 2000;
  auto [tx, rx] = Strings::make(64, length);
  // The Sender is moved into the coroutine, so when the producer finishes the channel ends and the
  // read loop stops at its first empty batch.
  auto producer = spawn([](Strings::Sender tx) -> awaitable<void> {
    for (int i = 0; i < kValues; ++i) co_await tx.send(std::to_string(i));
  }(std::move(tx)));
  std::vector<std::string> got;
  std::size_t batches = 0;
  for (auto batch = block_on(rx.receive_all()); !batch.empty(); batch = block_on(rx.receive_all())) {
    std::size_t weight = 0;
    for (auto& v : batch) weight += v.size();
    // Values are at most four characters ("1999"), so a batch can reach 63 plus 4 = 67 before it
    // is handed over.
    EXPECT_LT(weight, 64u + 4u) << "at most the bound and the value that reached it";
    ++batches;
    for (auto& v : batch) got.push_back(std::move(v));
  }
  ASSERT_EQ(got.size(), std::size_t{kValues});
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], std::to_string(i));
  // Fewer batches than values shows the reader took values in groups.
  EXPECT_LT(batches, std::size_t{kValues});
  EXPECT_TRUE(outcome_of(producer).has_value());
}

TEST(BatchChannel, AGoneReceiverReleasesAWaitingSenderAndIsHeardOnce) {
  auto [tx, rx] = Strings::make(2, length);
  std::atomic<int> heard{0};
  tx.on_receiver_gone([&] { ++heard; });
  // "ab" alone reaches the bound of 2, so the send of "c" waits.
  EXPECT_TRUE(block_on(tx.send("ab")));
  auto blocked = spawn(tx.send("c"));
  let_tasks_park();
  { auto gone = std::move(rx); }
  // Dropping the receiver completes the waiting send with false and calls the callback once.
  EXPECT_FALSE(outcome_of(blocked).value());
  EXPECT_EQ(heard.load(), 1);
  EXPECT_FALSE(block_on(tx.send("d")));
  EXPECT_TRUE(tx.has_room());  // nothing to wait for any more
}

TEST(BatchChannel, APolledReceiveIsWokenByTheFlushAndAWakeItDroppedGoesToTheNextReceive) {
  auto [tx, rx] = Strings::make(100, length);
  std::atomic<int> woken{0};
  PollTicket ticket;
  EXPECT_FALSE(rx.poll_receive_all([&] { ++woken; }, ticket).has_value());
  EXPECT_TRUE(block_on(tx.send("a")));
  // Below the bound a send does not wake the poller; the flush does.
  EXPECT_EQ(woken.load(), 0);
  tx.flush();
  EXPECT_EQ(woken.load(), 1);
  auto waiting = spawn(rx.receive_all());
  let_tasks_park();
  // Forgetting the woken ticket passes its wake on to the spawned receive, which then takes "a".
  rx.forget(ticket);  // woken, then given up before polling again
  EXPECT_EQ(as_vector(outcome_of(waiting).value()), std::vector<std::string>{"a"});
}

TEST(BatchChannel, ACancelledReceiveLosesNothing) {
  auto [tx, rx] = Strings::make(100, length);
  auto early = spawn(rx.receive_all());
  let_tasks_park();
  // Aborted while nothing was buffered; the value sent afterwards stays for the next receive.
  early.abort();
  EXPECT_TRUE(outcome_of(early).is_cancelled());
  EXPECT_TRUE(block_on(tx.send("kept")));
  EXPECT_EQ(as_vector(block_on(rx.receive_all())), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace zz::rt::batch_channel_test
