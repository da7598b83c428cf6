// Helpers shared by the runtime tests.
#pragma once

#include <pthread.h>

#include <string>

#include "platform/runtime/block_on.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::rt::testing {

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Blocks the test thread until the task ends and takes its outcome.
template <class T>
Outcome<T> outcome_of(const JoinHandle<T>& handle) {
  return block_on(handle.join());
}

// Completes once the watched count reaches `target`.
inline boost::asio::awaitable<void> count_reaches(Watch<int> count, int target) {
  for (auto [value, version] = count.snapshot(); value < target; value = count.get()) {
    version = co_await count.changed(version);
  }
}

}  // namespace zz::rt::testing
