// The system clock: monotonic time for waits, the wall clock for stamps and dates, and the shared
// runtime's timer for sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "components/core/prelude/calendar.hpp"
#include "components/core/prelude/error.hpp"
#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/ports.hpp"

namespace zz::adapters {

class RuntimeClock final : public Clock {
 public:
  // `base` is the monotonic instant now.
  RuntimeClock();
  // `base` given (a monotonic instant, as monotonic_now() reads it).
  explicit RuntimeClock(TimeSpan base) : base_(base) {}

  TimeSpan base() const noexcept { return base_; }

  // "RuntimeClock { base: Instant { secs: 12, nanos: 345 } }"
  std::string debug() const override;
  TimeSpan elapsed() override;
  boost::asio::awaitable<void> sleep(TimeSpan span) override;
  TimeSpan unix_now() override;
  Result<CalendarDate> today_utc() override;

 private:
  TimeSpan base_;
};

// The system's monotonic clock, read now.
TimeSpan monotonic_now();
// A wall-clock reading as time since the epoch: a reading before the epoch gives zero.
TimeSpan unix_time_of(std::chrono::system_clock::time_point wall);
// The UTC civil date `unix_secs` seconds after the epoch; InvalidArg from 9999-12-31 on.
Result<CalendarDate> utc_date_at(std::uint64_t unix_secs);

// Today's UTC date from a fresh RuntimeClock (or from `clock`), or 1970-01-01 when the clock
// cannot date today.
CalendarDate today_utc_or_epoch();
CalendarDate today_utc_or_epoch(Clock& clock);

}  // namespace zz::adapters
