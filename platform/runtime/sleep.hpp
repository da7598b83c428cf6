// Waiting for a span of time on the shared runtime's timer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/base/time_span.hpp"

namespace zz::rt {

// Completes once `span` has passed; a span too large for the timer waits until the timer's last
// representable instant. Must be awaited from a coroutine on the shared runtime; cancelling the
// awaiting task ends the wait (at once, with operation_aborted).
boost::asio::awaitable<void> sleep(TimeSpan span);

}  // namespace zz::rt
