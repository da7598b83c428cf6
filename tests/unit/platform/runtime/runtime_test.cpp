#include "platform/runtime/runtime.hpp"

#include <dirent.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <gtest/gtest.h>

#include "platform/runtime/block_on.hpp"
#include "platform/runtime/spawn_blocking.hpp"
#include "support.hpp"

namespace zz::rt::runtime_test {
namespace {

using boost::asio::awaitable;
using testing::count_reaches;
using testing::current_thread_name;

// The names of every thread of this process.
std::vector<std::string> process_thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::size_t runtime_thread_count() {
  std::size_t n = 0;
  for (const auto& name : process_thread_names()) n += name == kThreadName;
  return n;
}

// Workers name themselves as they start: waits (a little) until `n` runtime threads are named.
std::size_t wait_for_named_threads(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runtime_thread_count() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return runtime_thread_count();
}

awaitable<int> answer() { co_return 42; }

TEST(SharedRuntime, IsBuiltOnceEvenUnderConcurrentFirstCalls) {
  std::vector<Runtime*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &shared_runtime(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Runtime*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &shared_runtime());
  EXPECT_GE(shared_runtime().worker_count(), 2u);

  // Later blocking calls reuse it: no thread is added for them.
  const auto before = wait_for_named_threads(shared_runtime().worker_count());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(block_on(answer()), 42);
  EXPECT_LE(runtime_thread_count(), before);
  EXPECT_GE(before, shared_runtime().worker_count());
}

TEST(SharedRuntime, EveryThreadItStartsIsNamed) {
  auto where = [](bool blocking) -> awaitable<std::string> {
    // Lambdas are named before a co_await: g++ 12 destroys a closure temporary inside a co_await
    // expression twice.
    std::function<std::string()> job = [] { return current_thread_name(); };
    if (blocking) co_return co_await spawn_blocking(std::move(job));
    co_return current_thread_name();
  };
  auto task = spawn(where(false));
  EXPECT_EQ(block_on(task.join()).into_value(), kThreadName);
  EXPECT_EQ(block_on(where(true)), kThreadName);
  // A blocking call runs its operation on the calling thread between its waits.
  EXPECT_EQ(block_on(where(false)), current_thread_name());
  EXPECT_NE(current_thread_name(), kThreadName);
  EXPECT_FALSE(on_runtime_thread());

  // The workers and a blocking thread.
  EXPECT_GE(wait_for_named_threads(shared_runtime().worker_count() + 1), shared_runtime().worker_count() + 1);
}

TEST(BlockOn, ReturnsTheValueFromPlainThreadsAtOnce) {
  std::vector<int> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&results, i] {
      results[i] = block_on([](int n) -> awaitable<int> { co_return n * 2; }(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], i * 2);
}

TEST(BlockOn, RethrowsAPanicOfTheOperation) {
  auto failing = []() -> awaitable<int> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    panic("broken invariant");
  };
  try {
    block_on(failing());
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "broken invariant");
  }
}

TEST(BlockOn, FromEveryWorkerAtOnceDoesNotStarveThePool) {
  // Each task blocks its worker until every one of them is blocked; the inner operations can only
  // finish if the pool gets threads in place of the blocked workers.
  const int n = static_cast<int>(shared_runtime().worker_count());
  Watch<int> blocked(0);
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(spawn([](Watch<int> blocked, int n) -> awaitable<bool> {
      const bool on_worker = on_worker_thread();
      blocked.modify([](int& c) { ++c; });
      block_on(count_reaches(blocked, n));
      co_return on_worker;
    }(blocked, n)));
  }
  for (auto& task : tasks) EXPECT_TRUE(testing::outcome_of(task).value());
  EXPECT_EQ(blocked.get(), n);
}

TEST(BlockOn, RefusesWhereASingleThreadedExecutorIsCurrent) {
  bool ran = false;
  auto op = [](bool* ran) -> awaitable<void> {
    *ran = true;
    co_return;
  };
  {
    CurrentThreadScope scope;
    try {
      block_on(op(&ran));
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "can call blocking only when running on the multi-threaded runtime");
    }
  }
  EXPECT_FALSE(ran);
  block_on(op(&ran));
  EXPECT_TRUE(ran);
}

TEST(SpawnBlockingCaught, AJobThatThrowsIsAnsweredWithItsDescription) {
  std::function<int()> fine = [] { return 7; };
  EXPECT_EQ(*block_on(spawn_blocking_caught(std::move(fine))), 7);
  std::function<int()> broken = []() -> int { throw std::runtime_error("the pool job broke"); };
  auto failed = block_on(spawn_blocking_caught(std::move(broken)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the pool job broke");
}

}  // namespace
}  // namespace zz::rt::runtime_test
