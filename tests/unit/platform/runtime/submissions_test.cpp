#include "platform/runtime/submissions.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zz::rt {
namespace {

using boost::asio::awaitable;
using testing::outcome_of;

awaitable<std::thread::id> where_it_runs() { co_return std::this_thread::get_id(); }

TEST(SubmissionQueue, ABurstRunsOnOneWorker) {
  auto queue = std::make_shared<SubmissionQueue>();
  std::vector<JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(queue->spawn(where_it_runs()));
  std::vector<std::thread::id> threads;
  for (auto& task : tasks) threads.push_back(outcome_of(task).into_value());
  for (const auto& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(SubmissionQueue, ATaskAbortedWhileItsBatchWaitsEndsCancelledWithoutRunning) {
  auto queue = std::make_shared<SubmissionQueue>();
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // Holds the worker the queue's batches go to, so that the next batch waits behind it.
  auto holder = queue->spawn([](std::atomic<bool>* holding, std::atomic<bool>* release) -> awaitable<void> {
    holding->store(true);
    while (!release->load()) std::this_thread::yield();
    co_return;
  }(&holding, &release));
  while (!holding.load()) std::this_thread::yield();

  std::atomic<bool> ran{false};
  auto waiting = queue->spawn([](std::atomic<bool>* ran) -> awaitable<int> {
    ran->store(true);
    co_return 1;
  }(&ran));
  waiting.abort();
  release = true;
  EXPECT_TRUE(outcome_of(waiting).is_cancelled());
  EXPECT_FALSE(ran.load());
  auto held = outcome_of(holder);
  EXPECT_FALSE(held.is_cancelled() || held.is_panic());
}

}  // namespace
}  // namespace zz::rt
