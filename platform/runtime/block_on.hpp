// Runs an awaitable on the shared runtime and blocks the calling thread until it ends. The caller
// is whoever must wait synchronously (a blocking Python method, with the interpreter lock released
// around this call).
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/base/function_ref.hpp"
#include "platform/base/panic.hpp"
#include "platform/runtime/caller_executor.hpp"
#include "platform/runtime/interruption.hpp"
#include "platform/runtime/outcome.hpp"
#include "platform/runtime/result_slot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::rt {

namespace detail {
// Panics when a single-threaded executor is current on this thread (CurrentThreadScope).
void refuse_blocking_in_current_thread_executor();
}  // namespace detail

// block_on throws Interrupted once an Interruption (interruption.hpp) stops the call.
// `note` is what the body left for its caller with note_if_interrupted, if anything.
struct Interrupted {
  std::string note;
};

// Leaves `note` for the blocking call whose body awaits this, to be told should the call be
// interrupted: what the caller must know of work the body leaves behind (an exec it may have
// started, say). Does nothing in an awaited task, or in a task the body spawned.
boost::asio::awaitable<void> note_if_interrupted(std::string note);

namespace detail {
// What a blocking call and its body share: the body may outlive the call when it is detached.
template <class T>
struct BlockedCall final : ResultSlot<T> {
  boost::asio::cancellation_signal signal;
  void ended() override {}  // the spawn's completion tells the caller
};

// Runs `body` (a ResultSlot::fill) on the calling thread between its waits until it ends, or until
// `interruption` stops the call (then throws Interrupted). `signal`, owned with the slot `body`
// fills, cancels the body.
void block_on_body(boost::asio::awaitable<void> body, std::shared_ptr<boost::asio::cancellation_signal> signal,
                   const Interruption* interruption);
}  // namespace detail

// Returns what `op` returns, or rethrows what it threw (a panic unwinds to the caller). The
// operation runs on the calling thread between its waits (see CallerExecutor), its I/O and timers
// on the runtime. Called on a worker thread of the runtime, the pool gets a thread in its place for
// the duration, so tasks queued behind the caller keep running. With a CurrentThreadScope active it
// panics with "can call blocking only when running on the multi-threaded runtime" and `op` never
// runs.
template <class T>
T block_on(boost::asio::awaitable<T> op, const Interruption* interruption = nullptr) {
  // Only a body that may be left running needs its share of the call; otherwise the call's frame
  // outlives the body and holds it.
  detail::BlockedCall<T> in_frame;
  std::shared_ptr<detail::BlockedCall<T>> call =
      interruption && interruption->detach ? std::make_shared<detail::BlockedCall<T>>()
                                           : std::shared_ptr<detail::BlockedCall<T>>(std::shared_ptr<void>(), &in_frame);
  auto body = detail::ResultSlot<T>::fill(std::move(op), call);
  detail::block_on_body(std::move(body), std::shared_ptr<boost::asio::cancellation_signal>(call, &call->signal),
                        interruption);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<T>) return std::move(*call->value);
}

}  // namespace zz::rt
