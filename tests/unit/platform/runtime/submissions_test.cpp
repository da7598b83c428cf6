#include "platform/runtime/submissions.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/sleep.hpp"
#include "support.hpp"

namespace zz::rt {
namespace {

using boost::asio::awaitable;
using testing::outcome_of;

awaitable<std::thread::id> where_it_runs() { co_return std::this_thread::get_id(); }

TEST(SubmissionQueue, ABurstRunsOnOneWorker) {
  auto queue = std::make_shared<SubmissionQueue>();
  std::vector<JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 8; ++i) {
    bool opened = false;
    tasks.push_back(queue->spawn(where_it_runs(), opened));
    EXPECT_EQ(opened, i == 0);
  }
  queue->flush();
  std::vector<std::thread::id> threads;
  for (auto& task : tasks) threads.push_back(outcome_of(task).into_value());
  for (const auto& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(SubmissionQueue, AFullBatchGoesWithoutWaitingForTheFlush) {
  auto queue = std::make_shared<SubmissionQueue>();
  std::vector<JoinHandle<std::thread::id>> tasks;
  int opened_batches = 0;
  for (int i = 0; i < 64; ++i) {
    bool opened = false;
    tasks.push_back(queue->spawn(where_it_runs(), opened));
    opened_batches += opened ? 1 : 0;
  }
  EXPECT_GT(opened_batches, 1);
  // The first batch filled up long before the burst ended: it runs with no flush.
  EXPECT_NE(outcome_of(tasks.front()).into_value(), std::this_thread::get_id());
  queue->flush();
  for (std::size_t i = 1; i < tasks.size(); ++i) EXPECT_NE(outcome_of(tasks[i]).into_value(), std::this_thread::get_id());
}

awaitable<std::thread::id> where_it_runs_after_a_while() {
  co_await rt::sleep(TimeSpan::from_millis(50));
  co_return std::this_thread::get_id();
}

TEST(SubmissionQueue, ABurstBeyondOneWorkersShareSpreadsFromItsFirstTurn) {
  // Twice as many tasks as one worker takes from a thread, started in one go and all still running
  // when the second batch is placed: that batch goes to another worker.
  auto queue = std::make_shared<SubmissionQueue>();
  std::vector<JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 2 * Runtime::kTasksBeforeSpreading; ++i) {
    bool opened = false;
    tasks.push_back(queue->spawn(where_it_runs_after_a_while(), opened));
  }
  queue->flush();
  std::set<std::thread::id> threads;
  for (auto& task : tasks) threads.insert(outcome_of(task).into_value());
  EXPECT_EQ(threads.size(), 2u);
}

TEST(SubmissionQueue, ATaskAbortedWhileItsBatchWaitsEndsCancelledWithoutRunning) {
  auto queue = std::make_shared<SubmissionQueue>();
  std::atomic<bool> ran{false};
  bool opened = false;
  auto waiting = queue->spawn([](std::atomic<bool>* ran) -> awaitable<int> {
    ran->store(true);
    co_return 1;
  }(&ran), opened);
  waiting.abort();
  queue->flush();
  EXPECT_TRUE(outcome_of(waiting).is_cancelled());
  EXPECT_FALSE(ran.load());
  // The queue takes the next batch as usual.
  EXPECT_NE(outcome_of(queue->spawn_now(where_it_runs())).into_value(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zz::rt
