/*
 * Reads the monotonic and wall clocks and turns Unix seconds into a UTC civil date. RuntimeClock
 * measures elapsed time from a monotonic base taken at construction, or handed in, and leaves
 * sleeping to the shared runtime. utc_date_at refuses seconds from year 10000 on, and
 * today_utc_or_epoch turns any refusal into 1970-01-01.
 */
#include "components/edges/adapters/runtime_clock.hpp"

#include <time.h>

#include <string>

#include "platform/runtime/sleep.hpp"

namespace zz::adapters {
namespace {

constexpr std::uint64_t kSecsPerDay = 86'400;
// 10000-01-01T00:00:00Z: the first second a 4-digit year cannot date.
constexpr std::uint64_t kFirstUndatableSec = 253'402'300'800;

}  // namespace

TimeSpan monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

TimeSpan unix_time_of(std::chrono::system_clock::time_point wall) {
  return TimeSpan::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()));
}

Result<CalendarDate> utc_date_at(std::uint64_t unix_secs) {
  if (unix_secs >= kFirstUndatableSec) {
    return fail(ErrorKind::InvalidArg,
                std::to_string(unix_secs) +
                    " seconds after the Unix epoch is past 9999-12-31, the last day a rate table can be dated. "
                    "A time in milliseconds looks like this: pass whole seconds");
  }
  // Whole days since the epoch by integer division, so the time of day is dropped: 86,399 seconds
  // is still day 0 and 86,400 is day 1.
  return civil_from_days(static_cast<std::int64_t>(unix_secs / kSecsPerDay));
}

RuntimeClock::RuntimeClock() : base_(monotonic_now()) {}

std::string RuntimeClock::debug() const {
  return "RuntimeClock { base: Instant { secs: " + std::to_string(base_.secs) +
         ", nanos: " + std::to_string(base_.nanos) + " } }";
}

// Measured on the monotonic clock from base_, so a change to the wall clock does not move it.
TimeSpan RuntimeClock::elapsed() { return saturating_sub(monotonic_now(), base_); }

boost::asio::awaitable<void> RuntimeClock::sleep(TimeSpan span) { return rt::sleep(span); }

TimeSpan RuntimeClock::unix_now() { return unix_time_of(std::chrono::system_clock::now()); }

Result<CalendarDate> RuntimeClock::today_utc() { return utc_date_at(unix_now().secs); }

CalendarDate today_utc_or_epoch(Clock& clock) {
  auto today = clock.today_utc();
  // A refusal, such as a time past year 9999, becomes the epoch date instead of an error the
  // caller must handle.
  if (!today) return CalendarDate{1970, 1, 1};
  return *today;
}

CalendarDate today_utc_or_epoch() {
  RuntimeClock clock;
  return today_utc_or_epoch(clock);
}

}  // namespace zz::adapters
