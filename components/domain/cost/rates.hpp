// The pinned rate table: what the provider publishes for one region, read on one date, and when
// those figures are too old to trust.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "components/core/prelude/calendar.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/base/time_span.hpp"
#include "platform/decimal/decimal.hpp"

namespace zz::cost {

using dec::Decimal;

// 730 h x 3600 s: GB-seconds of storage to GB-months.
Decimal seconds_per_month();
// The provider's month of storage billing, in hours.
Decimal hours_per_month();
inline constexpr std::int64_t STALE_AFTER_DAYS = 90;
inline constexpr TimeSpan MINIMUM_RETENTION{604800, 0};  // 7 days

class RateTable {
 public:
  // The one table there is; no constructor takes rates.
  static RateTable pinned();

  const Region& region() const { return region_; }
  const std::string& source_url() const { return source_url_; }
  const CalendarDate& retrieved() const { return retrieved_; }
  // Dollars per vCPU-second, per GB-second, per GB-month of snapshot storage, per GB read from
  // and written to a snapshot. Each keeps the scale it was published with.
  const Decimal& vcpu_second() const { return vcpu_second_; }
  const Decimal& gb_second() const { return gb_second_; }
  const Decimal& storage_gb_month() const { return storage_gb_month_; }
  const Decimal& snapshot_read_gb() const { return snapshot_read_gb_; }
  const Decimal& snapshot_write_gb() const { return snapshot_write_gb_; }
  const TimeSpan& minimum_retention() const { return minimum_retention_; }

  // Facts the table states about itself without storing them.
  static constexpr const char* kPerRequest = "0";  // no per-request charge
  static constexpr bool kFreeTier = false;
  static constexpr bool kBillsVcpuAndMemorySeparately = true;
  // The minimum billing increment is not published: no duration is lengthened to one.
  static constexpr std::optional<double> kMinimumBillingIncrementSec = std::nullopt;

  // Signed whole days from the retrieved date to `today` (negative when today is earlier).
  std::int64_t age_days(const CalendarDate& today) const;
  // The warning a report carries when the table is more than STALE_AFTER_DAYS old on `today`.
  std::optional<std::string> staleness(const CalendarDate& today) const;

 private:
  RateTable() = default;

  Region region_ = Region::us_east_1();
  std::string source_url_;
  CalendarDate retrieved_;
  Decimal vcpu_second_, gb_second_, storage_gb_month_, snapshot_read_gb_, snapshot_write_gb_;
  TimeSpan minimum_retention_;
};

}  // namespace zz::cost
