// Probes of the runtime bridge: blocking calls, coroutine objects, abort and detach, panics.
#include "tests/python/testkit/bridge.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/runtime/sleep.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;

// g_ticks counts finished ticks, and g_started counts calls of tick. A started count above the
// tick count means a tick was begun but its sleep never finished.
std::atomic<std::uint64_t> g_ticks{0};
std::atomic<std::uint64_t> g_started{0};

// Fractional seconds become whole nanoseconds; for example, 0.05 becomes 50,000,000.
TimeSpan span_of(double seconds) { return TimeSpan::from_nanos(static_cast<std::uint64_t>(seconds * 1e9)); }

asio::awaitable<void> sleep_for(double seconds) { co_await rt::sleep(span_of(seconds)); }
// A plain function that returns the coroutine object. The registered entry point builds the
// awaitable and does no waiting itself.
asio::awaitable<void> sleep_body(double seconds) { return sleep_for(seconds); }

asio::awaitable<std::uint64_t> tick_after(double seconds) {
  co_await rt::sleep(span_of(seconds));
  co_return ++g_ticks;
}
asio::awaitable<std::uint64_t> tick(double seconds) {
  // Counted when tick is called, before the returned awaitable is run. An aborted or never-awaited
  // tick still raises started without raising ticks.
  ++g_started;
  return tick_after(seconds);
}
std::uint64_t ticks() { return g_ticks.load(); }
std::uint64_t started() { return g_started.load(); }

asio::awaitable<Result<std::int64_t>> add_values(std::int64_t a, std::int64_t b) {
  if (a < 0) co_return fail(ErrorKind::InvalidArg, "a must not be negative");
  co_return a + b;
}
// Both operands are widened to int64 before adding, so the largest sum, 2 × 4,294,967,295 =
// 8,589,934,590, still fits.
asio::awaitable<Result<std::int64_t>> add(std::uint32_t a, std::uint32_t b) { return add_values(a, b); }

asio::awaitable<void> panic_later() {
  // The task sleeps 1 ms first, so the panic happens after the task has been suspended and resumed
  // by the runtime, not inside the first call.
  co_await rt::sleep(TimeSpan::from_millis(1));
  panic("invariant broken inside a task");
}
asio::awaitable<void> panicking() { return panic_later(); }

// The task is aborted before its join is awaited. The join's outcome is then unwrapped with
// into_value, so whatever an aborted join yields reaches the caller.
asio::awaitable<void> join_aborted_task() {
  auto handle = rt::spawn(sleep_for(10));
  handle.abort();
  auto outcome = co_await handle.join();
  std::move(outcome).into_value();
}
asio::awaitable<void> cancelled_join() { return join_aborted_task(); }

// Many tasks that each block a worker in a nested blocking call at the same moment.
asio::awaitable<std::uint64_t> nested_blocking(std::uint32_t tasks) {
  // Each task blocks its own worker thread with block_on for 50 ms. Every task returns 1, so a
  // full run returns the task count; for example, tasks = 8 gives 8.
  std::vector<rt::JoinHandle<int>> handles;
  for (std::uint32_t i = 0; i < tasks; ++i) {
    handles.push_back(rt::spawn([]() -> asio::awaitable<int> {
      rt::block_on(sleep_for(0.05));
      co_return 1;
    }()));
  }
  std::uint64_t done = 0;
  for (auto& h : handles) done += std::move(co_await h.join()).into_value();
  co_return done;
}
asio::awaitable<std::uint64_t> block_from_workers(std::uint32_t tasks) { return nested_blocking(tasks); }

// block_on with a zero-length sleep, run while a CurrentThreadScope is alive on this thread.
void block_in_current_thread_executor() {
  rt::CurrentThreadScope scope;
  block_on(sleep_for(0));
}

std::uint64_t worker_count() { return rt::shared_runtime().worker_count(); }

// A lock that a task holds for a while, and a synchronous read behind it.
rt::AsyncMutex g_lock;
// Written only while g_lock is held, so it is read only under the lock.
std::uint64_t g_locked_value = 0;

asio::awaitable<void> hold_then_set(double seconds, std::uint64_t value) {
  auto guard = co_await g_lock.lock();
  co_await rt::sleep(span_of(seconds));
  // Set just before the guard is released at the end of the coroutine, so a locked_read queued
  // behind the lock sees the new value.
  g_locked_value = value;
}
asio::awaitable<void> hold_lock(double seconds, std::uint64_t value) { return hold_then_set(seconds, value); }
std::uint64_t locked_read() {
  // Blocks the calling thread until the async mutex is free, then keeps it for the read.
  auto guard = lock_blocking(g_lock);
  return g_locked_value;
}

// Holds the only reference to what `make` makes while `call` runs: the interpreter may end this
// thread inside `call` (its thread is a daemon and the program exits), unwinding this frame.
void hold_while_calling(Ref make, Ref call) {
  Ref held = Ref::check(PyObject_CallNoArgs(make.get()));
  Ref::check(PyObject_CallNoArgs(call.get()));
}

std::uint64_t references_left() { return references_left_unreleased(); }

}  // namespace

// Each docstring begins with "name(args)\n--\n\n", which Python reads as the function's signature.
// sleep, tick, add and panicking are registered as both blocking and awaitable entry points. tick
// is registered under two cancel policies, Abort and Detach, so a test can compare ticks() with
// started() after cancelling each one.
void register_bridge(Registrar& r) {
  r.add_function(function_def<&sleep_body>("sleep(seconds)\n--\n\n"));
  r.add_function(awaitable_function_def<&sleep_body, OnCancel::Abort>("sleep_async(seconds)\n--\n\n"));
  r.add_function(awaitable_function_def<&tick, OnCancel::Abort>("tick_abortable_async(seconds)\n--\n\n"));
  r.add_function(awaitable_function_def<&tick, OnCancel::Detach>("tick_detached_async(seconds)\n--\n\n"));
  r.add_function(function_def<&ticks>("ticks()\n--\n\n"));
  r.add_function(function_def<&started>("started()\n--\n\n"));
  r.add_function(function_def<&add>("add(a, b)\n--\n\n"));
  r.add_function(awaitable_function_def<&add, OnCancel::Abort>("add_async(a, b)\n--\n\n"));
  r.add_function(function_def<&panicking>("panicking()\n--\n\n"));
  r.add_function(awaitable_function_def<&panicking, OnCancel::Abort>("panicking_async()\n--\n\n"));
  r.add_function(function_def<&cancelled_join>("cancelled_join()\n--\n\n"));
  r.add_function(function_def<&block_from_workers>("block_from_workers(tasks)\n--\n\n"));
  r.add_function(function_def<&block_in_current_thread_executor>("block_in_current_thread_executor()\n--\n\n"));
  r.add_function(function_def<&worker_count>("worker_count()\n--\n\n"));
  r.add_function(awaitable_function_def<&hold_lock, OnCancel::Detach>("hold_lock_async(seconds, value)\n--\n\n"));
  r.add_function(function_def<&locked_read>("locked_read()\n--\n\n"));
  r.add_function(function_def<&hold_while_calling>("hold_while_calling(make, call)\n--\n\n"));
  r.add_function(function_def<&references_left>("references_left()\n--\n\n"));
}

}  // namespace zz::py
