// A civil date in the proleptic Gregorian calendar. The cost model takes "today" as a value of this
// type instead of reading a clock, so that a report is a pure function of its inputs.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zz {

struct CalendarDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31

  friend constexpr auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// Day number of a civil date, counted from 1970-01-01 (negative before it). This is the
// era-based algorithm: March-first years make the leap day the last day of the year, so every
// 400-year era has the same shape and no table is needed.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);                 // 0..399
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr std::int64_t days_from_civil(const CalendarDate& date) {
  return days_from_civil(date.year, date.month, date.day);
}

// The inverse of days_from_civil. Years outside the 16-bit range are not representable and are
// the caller's concern (a clock date is always inside it).
constexpr CalendarDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);                            // 0..146096
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;  // month counted from March
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return CalendarDate{static_cast<std::int16_t>(year), static_cast<std::uint8_t>(month),
                      static_cast<std::uint8_t>(day)};
}

// Whole days from `from` to `to`: positive when `to` is later.
constexpr std::int64_t days_between(const CalendarDate& from, const CalendarDate& to) {
  return days_from_civil(to) - days_from_civil(from);
}

// "2026-08-07": the year zero-padded to 4 digits, month and day to 2.
inline std::string calendar_date_text(const CalendarDate& date) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year), static_cast<unsigned>(date.month),
                static_cast<unsigned>(date.day));
  return buf;
}

}  // namespace zz
