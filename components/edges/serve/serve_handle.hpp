// The handle of a running tunnel or port forward, shared by its Python object and every stop in
// progress (the loop's task holds none). The loop stores its outcome once, before `done` turns
// true; stops read it, never take it, so every stop answers the same. Releasing the stop sender
// tells the loop to stop accepting; releasing the cut sender aborts its open connections.
// Dropping the last reference releases both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "components/core/prelude/serve.hpp"
#include "platform/base/time_span.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::serve {

struct Signal {};
using SignalChannel = rt::OneShot<Signal>;

template <class Report>
struct ServeOutcome {
  std::mutex mutex;
  std::optional<std::variant<Report, Error>> stored;
  rt::Watch<bool> done{false};

  // Stores the loop's result, then sets `done`.
  void record(Result<Report> result) {
    {
      std::lock_guard lock(mutex);
      if (result) {
        stored.emplace(std::in_place_index<0>, std::move(*result));
      } else {
        stored.emplace(std::in_place_index<1>, std::move(result).error());
      }
    }
    done.send(true);
  }
  Result<Report> copy() {
    std::lock_guard lock(mutex);
    if (const auto* report = std::get_if<0>(&*stored)) return *report;
    return fail(copy_error(std::get<1>(*stored)));
  }
};

template <class Report>
struct ServeHandle {
  SocketAddress local_address;
  std::shared_ptr<ServeOutcome<Report>> outcome = std::make_shared<ServeOutcome<Report>>();
  std::mutex stop_mutex;
  std::optional<SignalChannel::Sender> stop_signal;
  std::mutex cut_mutex;
  std::optional<SignalChannel::Sender> cut_signal;
};

// Takes the sender out and drops it; a second call finds nothing.
inline void signal_serve_stop(std::mutex& mutex, std::optional<SignalChannel::Sender>& slot) {
  std::optional<SignalChannel::Sender> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(slot);
  }
}

template <class Report>
bool running_flag(const ServeHandle<Report>& handle) {
  return !handle.outcome->done.get();
}

template <class Report>
boost::asio::awaitable<Result<Report>> wait_serve_outcome(std::shared_ptr<ServeOutcome<Report>> outcome) {
  for (;;) {
    auto [done, version] = outcome->done.snapshot();
    if (done) co_return outcome->copy();
    co_await outcome->done.changed(version);
  }
}

namespace detail {
template <class Report>
boost::asio::awaitable<void> outcome_ready(std::shared_ptr<ServeOutcome<Report>> outcome) {
  (void)co_await wait_serve_outcome(std::move(outcome));
}

template <class Report>
boost::asio::awaitable<bool> outcome_within(std::shared_ptr<ServeOutcome<Report>> outcome, TimeSpan timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)co_await (outcome_ready(outcome) || rt::sleep(timeout));
  // An outcome ready when the time is up wins.
  co_return outcome->done.get();
}
}  // namespace detail

// Stops accepting; waits for the loop's outcome, cutting the open connections once `timeout` has
// passed (at once for 0).
template <class Report>
boost::asio::awaitable<Result<Report>> stop_serving(std::shared_ptr<ServeHandle<Report>> handle,
                                                    std::optional<TimeSpan> timeout) {
  signal_serve_stop(handle->stop_mutex, handle->stop_signal);
  if (timeout) {
    // Awaited on its own: g++ 12 miscompiles a co_await inside a short-circuit condition.
    auto waiting = detail::outcome_within(handle->outcome, *timeout);
    const bool ended = co_await std::move(waiting);
    if (!ended) signal_serve_stop(handle->cut_mutex, handle->cut_signal);
  }
  co_return co_await wait_serve_outcome(handle->outcome);
}

}  // namespace zz::serve
