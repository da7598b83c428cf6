// Runs an awaitable on the shared runtime and blocks the calling thread until it ends. The caller
// is whoever must wait synchronously (a blocking Python method, with the interpreter lock released
// around this call).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/base/panic.hpp"
#include "platform/runtime/caller_executor.hpp"
#include "platform/runtime/outcome.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {

namespace detail {
// Panics when a single-threaded executor is current on this thread (CurrentThreadScope).
void refuse_blocking_in_current_thread_executor();
}  // namespace detail

// Returns what `op` returns, or rethrows what it threw (a panic unwinds to the caller). The
// operation runs on the calling thread between its waits (see CallerExecutor), its I/O and timers
// on the runtime. Called on a worker thread of the runtime, the pool gets a thread in its place for
// the duration, so tasks queued behind the caller keep running. With a CurrentThreadScope active it
// panics with "can call blocking only when running on the multi-threaded runtime" and `op` never
// runs.
namespace detail {
// Runs `op` and keeps its value or what it threw; never throws itself, so the spawn needs nothing
// of T (not even a default value for the failure case).
template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op, std::optional<TaskValue<T>>& value,
                                      std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace();
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the calling thread is being ended: let it go
  } catch (...) {
    error = std::current_exception();
  }
}
}  // namespace detail

template <class T>
T block_on(boost::asio::awaitable<T> op) {
  detail::refuse_blocking_in_current_thread_executor();
  Runtime& runtime = shared_runtime();
  auto lent = runtime.lend_thread();
  auto queue = std::make_shared<detail::CallerQueue>(runtime.executor().context());
  std::exception_ptr error;
  std::optional<TaskValue<T>> value;
  boost::asio::co_spawn(detail::CallerExecutor(queue), detail::run_into(std::move(op), value, error),
                        [&queue](std::exception_ptr) { queue->finish(); });
  queue->run_until_finished(kSpinBeforeSleep);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace zz::rt
