/*
 * Builds the one pinned rate table from fixed decimal mantissas and scales. From that table's
 * retrieval date it works out the table's age and the warning a report carries once that age
 * passes STALE_AFTER_DAYS.
 */
#include "components/domain/cost/rates.hpp"

#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

// The result is dereferenced without a check, so every mantissa and scale passed here must be ones
// from_parts accepts; for example, 276944 at scale 10 is 0.0000276944.
Decimal fixed(dec::Mantissa mantissa, std::uint32_t scale) { return *Decimal::from_parts(mantissa, scale, false); }

}  // namespace

// 730 hours times 3600 seconds, held as exact integers so that storage conversions divide without
// float error.
Decimal seconds_per_month() { return Decimal::from_u64(2628000); }
Decimal hours_per_month() { return Decimal::from_u64(730); }

RateTable RateTable::pinned() {
  RateTable t;
  t.region_ = Region::us_east_1();
  t.source_url_ = "https://aws.amazon.com/lambda/pricing/";
  t.retrieved_ = CalendarDate{2026, 8, 7};
  t.vcpu_second_ = fixed(276944, 10);
  t.gb_second_ = fixed(36667, 10);
  // Published per GB-hour; this is that figure times the 730 hours of a billing month, which is
  // why it keeps its trailing zero.
  t.storage_gb_month_ = fixed(811111030, 10);
  t.snapshot_read_gb_ = fixed(155, 5);
  t.snapshot_write_gb_ = fixed(38, 4);
  t.minimum_retention_ = MINIMUM_RETENTION;
  return t;
}

std::int64_t RateTable::age_days(const CalendarDate& today) const { return days_between(retrieved_, today); }

std::optional<std::string> RateTable::staleness(const CalendarDate& today) const {
  const std::int64_t age = age_days(today);
  // An age of exactly 90 days still counts as fresh, and a negative age, from a today before the
  // retrieval date, never warns.
  if (age <= STALE_AFTER_DAYS) return std::nullopt;
  return codec::cat("rate table for ", region_name(region_), " was retrieved ", calendar_date_text(retrieved_), ", ",
                    age, " days ago (stale after ", STALE_AFTER_DAYS, ") — re-read ", source_url_,
                    " before trusting these figures");
}

}  // namespace zz::cost
