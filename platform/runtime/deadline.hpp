// Racing an operation against the runtime's timer.
//
// The operation runs as a child on a strand of its own; whichever ends first, the operation or the
// time limit, decides. When the limit wins, the caller is answered at once and the child is
// cancelled at its suspension point: a child that does not react at once (a connection whose
// read ignores cancellation, say) finishes in the background without holding the caller up, which
// is why it must own everything it uses (values and owning handles, never references).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/forced_unwind.hpp"
#include "platform/base/time_span.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waiter.hpp"

namespace zz::rt {

namespace detail {

template <class T>
struct DeadlineRace {
  using Strand = boost::asio::strand<Runtime::Executor>;
  explicit DeadlineRace(Strand s) : strand(std::move(s)) {}

  Strand strand;                                 // the child's
  boost::asio::cancellation_signal child_signal;  // emitted on `strand` only
  bool child_ended = false;                       // `strand` only
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();

  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  bool decided = false;
  bool timed_out = false;

  // The first of the child's end and the timer's expiry decides; the second changes nothing.
  void decide(bool by_timer) {
    {
      std::lock_guard lock(mutex);
      if (decided) return;
      decided = true;
      timed_out = by_timer;
    }
    waiter->wake();
  }

  // Cancels the child at its next suspension point, unless it has already ended.
  static void cancel_child(const std::shared_ptr<DeadlineRace>& race) {
    boost::asio::post(race->strand, [race] {
      if (!race->child_ended) race->child_signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

template <class T>
boost::asio::awaitable<void> deadline_child(boost::asio::awaitable<T> body, std::shared_ptr<DeadlineRace<T>> race) {
  try {
    T value = co_await std::move(body);
    std::lock_guard lock(race->mutex);
    race->value.emplace(std::move(value));
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    std::lock_guard lock(race->mutex);
    race->error = std::current_exception();
  }
  race->child_ended = true;
  race->decide(false);
}

}  // namespace detail

// The value of `body`, or nothing when `limit` passed first. Cancelling the awaiting coroutine
// cancels `body` too. A limit too large for the timer waits for the body.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(TimeSpan limit, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  using Race = detail::DeadlineRace<T>;
  using SteadyClock = std::chrono::steady_clock;
  auto race = std::make_shared<Race>(asio::make_strand(shared_runtime().executor()));

  const auto now = SteadyClock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now);
  const auto wait = limit.to_chrono();
  const auto at = wait >= room ? SteadyClock::time_point::max()
                               : now + std::chrono::duration_cast<SteadyClock::duration>(wait);
  auto timer = std::make_shared<asio::steady_timer>(race->strand, at);
  timer->async_wait([race](boost::system::error_code ec) {
    if (!ec) race->decide(true);
  });

  // The completion holds the race too: the signal its slot lives in must outlast the spawn's own
  // clean-up, whoever else has let go by then.
  asio::co_spawn(race->strand, detail::deadline_child<T>(std::move(body), race),
                 asio::bind_cancellation_slot(race->child_signal.slot(), [race](std::exception_ptr) {}));

  // Whatever ends the wait (an answer, the limit, or the caller's own cancellation), the timer
  // goes, and a child still running is told to stop.
  struct Cleanup {
    std::shared_ptr<Race> race;
    std::shared_ptr<asio::steady_timer> timer;
    ~Cleanup() {
      asio::post(race->strand, [timer = timer] { timer->cancel(); });
      Race::cancel_child(race);
    }
  } cleanup{race, timer};

  auto parked = detail::Waiter::wait(race->waiter);
  co_await std::move(parked);

  std::lock_guard lock(race->mutex);
  if (race->timed_out) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

}  // namespace zz::rt
