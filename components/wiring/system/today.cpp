/*
 * Forwards to the runtime clock adapter's UTC date, which falls back to the epoch.
 */
#include "components/wiring/system/today.hpp"

#include "components/edges/adapters/runtime_clock.hpp"

namespace zz {

CalendarDate system_today_utc() { return adapters::today_utc_or_epoch(); }

}  // namespace zz
