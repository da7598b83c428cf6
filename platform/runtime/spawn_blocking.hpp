// Runs a blocking function on the runtime's blocking pool and awaits its result from a task. A job
// that has started cannot be stopped: cancelling the awaiting task ends the wait, and the job runs
// on with its result discarded.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"
#include "platform/base/forced_unwind.hpp"
#include "platform/runtime/outcome.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waiter.hpp"

namespace zz::rt {

// Returns what `job` returns, or rethrows what it threw. Panics with "OS can't spawn worker
// thread: {}" when the pool needs a thread and the system refuses it.
template <class T>
boost::asio::awaitable<T> spawn_blocking(std::function<T()> job) {
  struct Result {
    std::optional<TaskValue<T>> value;
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  auto waiter = std::make_shared<detail::Waiter>();
  shared_runtime().submit_blocking([result, waiter, job = std::move(job)] {
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        result->value.emplace();
      } else {
        result->value.emplace(job());
      }
    } catch (...) {
      if (is_forced_unwind()) throw;  // the thread is being ended: let it go
      result->error = std::current_exception();
    }
    waiter->wake();
  });
  auto parked = detail::Waiter::wait(waiter);
  co_await std::move(parked);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result->value);
}

// The same, with a job that ends without a result (it threw, a panic included) answered by the
// exception's description instead of rethrowing it. A forced unwind still passes.
template <class T>
boost::asio::awaitable<Expected<T, std::string>> spawn_blocking_caught(std::function<T()> job) {
  std::string failure;
  try {
    T value = co_await spawn_blocking(std::move(job));
    co_return value;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    failure = "the task ended with an exception that carries no description";
  }
  co_return unexpected(std::move(failure));
}

}  // namespace zz::rt
