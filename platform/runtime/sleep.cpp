/*
 * Implements sleep as a steady_timer wait on the awaiting coroutine's executor, with the deadline
 * clamped so that no span can overflow the clock.
 */
#include "platform/runtime/sleep.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::rt {

boost::asio::awaitable<void> sleep(TimeSpan span) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto wait = span.to_chrono();
  // A wait at or beyond the room left until the clock's last instant waits until
  // time_point::max(), instead of overflowing now + wait.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  const auto deadline =
      wait >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(wait);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zz::rt
