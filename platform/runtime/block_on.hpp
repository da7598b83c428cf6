// Runs an awaitable on the shared runtime and blocks the calling thread until it ends. The caller
// is whoever must wait synchronously (a blocking Python method, with the interpreter lock released
// around this call).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "platform/base/panic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {

namespace detail {
// Panics when a single-threaded executor is current on this thread (CurrentThreadScope).
void refuse_blocking_in_current_thread_executor();

// A one-time signal from a runtime thread to the thread parked in block_on.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};
}  // namespace detail

// Returns what `op` returns, or rethrows what it threw (a panic unwinds to the caller). Called on a
// worker thread of the runtime, the pool gets a thread in its place for the duration, so tasks
// queued behind the caller keep running. With a CurrentThreadScope active it panics with
// "can call blocking only when running on the multi-threaded runtime" and `op` never runs.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  detail::refuse_blocking_in_current_thread_executor();
  Runtime& runtime = shared_runtime();
  auto lent = runtime.lend_thread();
  auto latch = std::make_shared<detail::Latch>();
  auto task = spawn(std::move(op));
  task.on_complete([latch] { latch->open(); });
  latch->wait();
  return std::move(*task.try_take()).into_value();
}

}  // namespace zz::rt
