// The system clock's date for callers that hold no client (cost reports and verdicts).
#pragma once

#include "components/core/prelude/calendar.hpp"

namespace zz {

// Today's date in UTC from the runtime's clock, or 1970-01-01 when the clock cannot date today.
CalendarDate system_today_utc();

}  // namespace zz
