// The two fixed tables of the cost model: the pinned rate table and the five size classes.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/cost/cost.hpp"
#include "components/domain/cost/repr.hpp"

namespace zz::py {
namespace {

using cost::RateTable;
using cost::SizeClass;

// ---- RateTable ----

RateTable pinned() { return RateTable::pinned(); }
// Converts the region value to its name, so Python gets a string rather than an enum.
std::string_view table_region(const RateTable& t) { return region_name(t.region()); }
// Formats the retrieval date as text, for example YYYY-MM-DD.
std::string table_retrieved(const RateTable& t) { return calendar_date_text(t.retrieved()); }
// Each rate is returned as the decimal's exact string, keeping the scale it was published with
// rather than a float.
std::string table_vcpu_second(const RateTable& t) { return t.vcpu_second().to_string(); }
std::string table_gb_second(const RateTable& t) { return t.gb_second().to_string(); }
std::string table_storage_gb_month(const RateTable& t) { return t.storage_gb_month().to_string(); }
std::string table_snapshot_read_gb(const RateTable& t) { return t.snapshot_read_gb().to_string(); }
std::string table_snapshot_write_gb(const RateTable& t) { return t.snapshot_write_gb().to_string(); }
// Turns the retention duration into float seconds; this is the only figure in the table returned
// as a float.
double table_minimum_retention(const RateTable& t) { return t.minimum_retention().as_secs_f64(); }
// The next four getters ignore the instance and return class-wide constants, so every copy of the
// table gives the same answer.
const char* table_per_request(const RateTable&) { return RateTable::kPerRequest; }
bool table_separate_lines(const RateTable&) { return RateTable::kBillsVcpuAndMemorySeparately; }
bool table_free_tier(const RateTable&) { return RateTable::kFreeTier; }
// The constant's optional type lets it be None rather than a number of seconds.
std::optional<double> table_billing_increment(const RateTable&) { return RateTable::kMinimumBillingIncrementSec; }
// Counted against cost_today(), so the same table can give a different answer on a later day.
std::int64_t table_age_days(const RateTable& t) { return t.age_days(cost_today()); }
// Also depends on cost_today(): None while the rates are fresh, a warning text once the threshold
// has passed.
std::optional<std::string> table_staleness(const RateTable& t) { return t.staleness(cost_today()); }

// Only a static factory and getters are bound, so Python can get a table from pinned() or from a
// report's rates, but cannot build one from its own figures.
ZZ_DEFINITION void define_rate_table(ClassDef<RateTable>& c) {
  c.doc(
      "The pinned rate table, and everything it says about itself.\n"
      "\n"
      "There is one table, read from the provider's public pricing page on one date; no\n"
      "constructor takes rates. The rates are exact decimal strings that keep the scale they\n"
      "were published with, and `staleness()` warns once the figures are too old to trust.");
  // Bound as a static method so that RateTable.pinned() needs no instance.
  c.static_method<&pinned>("pinned()\n--\n\nThe table every report uses unless it is given another copy.");
  c.getter<&table_region>("region", "The region the rates are for, by name.");
  c.getter<&RateTable::source_url>("source_url", "The public pricing page the rates were read from.");
  c.getter<&table_retrieved>("retrieved", "The date the rates were read, as YYYY-MM-DD.");
  c.getter<&table_vcpu_second>("vcpu_second", "Dollars per vCPU-second, exact.");
  c.getter<&table_gb_second>("gb_second", "Dollars per GB-second of memory, exact.");
  c.getter<&table_storage_gb_month>("storage_gb_month", "Dollars per GB-month of snapshot storage, exact.");
  c.getter<&table_snapshot_read_gb>("snapshot_read_gb", "Dollars per GB read from a snapshot, exact.");
  c.getter<&table_snapshot_write_gb>("snapshot_write_gb", "Dollars per GB written to a snapshot, exact.");
  c.getter<&table_minimum_retention>("minimum_retention_seconds",
                                     "The shortest snapshot storage that is billed, in seconds.");
  c.getter<&table_per_request>("per_request", "The per-request charge: there is none, \"0\".");
  c.getter<&table_separate_lines>("bills_vcpu_and_memory_separately",
                                  "vCPU and memory are two billing lines: True.");
  c.getter<&table_free_tier>("free_tier", "Whether a free tier applies: False.");
  c.getter<&table_billing_increment>(
      "minimum_billing_increment_sec",
      "None: no minimum billing increment is published, which is not the same as one second, so no\n"
      "duration is ever lengthened to one.");
  c.method<&table_age_days>(
      "age_days($self)\n--\n\n"
      "Whole days since the rates were read, counted to today in UTC (negative if today is earlier).");
  c.method<&table_staleness>(
      "staleness($self)\n--\n\n"
      "The warning to heed when the rates are older than the staleness threshold today, or None.");
  c.repr<&cost::rate_table_repr>();
}

// ---- SizeClass ----

Result<SizeClass> from_baseline_mib(std::uint32_t mib) { return SizeClass::from_baseline_mib(mib); }
// A Python None for either argument arrives as an empty optional; how a request maps to a class,
// and when it is refused, is decided by SizeClass::from_request.
Result<SizeClass> from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib) {
  return SizeClass::from_request(cpus, memory_mib);
}
// Bound as a static factory, so SizeClass.default_class() needs no instance.
SizeClass default_class() { return SizeClass::default_class(); }
// Copies the fixed container into a vector so Python gets a list, kept in the order
// SizeClass::all() returns.
std::vector<SizeClass> all_classes() {
  const auto all = SizeClass::all();
  return std::vector<SizeClass>(all.begin(), all.end());
}

// Instances come only from the static factories below, since no constructor is bound.
ZZ_DEFINITION void define_size_class(ClassDef<SizeClass>& c) {
  c.doc(
      "One of the five documented size classes.\n"
      "\n"
      "`minimumMemoryInMiB` selects a class by its baseline, which is what is billed while\n"
      "running; the peak is a fixed ceiling provisioned from the start, and it is what the guest\n"
      "reports as its memory. Values off the table are refused, never snapped to a neighbour.");
  // A refusal is returned as an error and raised in Python; no nearby class is chosen instead.
  c.static_method<&from_baseline_mib>(
      "from_baseline_mib(mib)\n--\n\n"
      "The class whose baseline is exactly `mib` MiB; any other figure is refused.");
  c.static_method<&from_request>(
      "from_request(cpus=None, memory_mib=None)\n--\n\n"
      "The smallest class whose baseline covers the request. No request, or zeros, gives the\n"
      "default class rather than the smallest; a request beyond the largest class is refused.");
  c.static_method<&default_class>("default_class()\n--\n\nThe default class: 2048 MiB baseline.");
  c.static_method<&all_classes>("all()\n--\n\nThe five classes, smallest first.");
  c.getter<&SizeClass::baseline_mib>("baseline_mib", "Baseline memory in MiB: what selects the class.");
  c.getter<&SizeClass::baseline_vcpu>("baseline_vcpu", "Baseline vCPUs, billed while running.");
  c.getter<&SizeClass::peak_mib>("peak_mib", "Peak memory in MiB: the ceiling the guest reports.");
  c.getter<&SizeClass::peak_vcpu>("peak_vcpu", "Peak vCPUs.");
  c.getter<&SizeClass::baseline_gb>("baseline_gb", "Baseline memory in GB, billed while running.");
  c.getter<&SizeClass::peak_gb>("peak_gb", "Peak memory in GB.");
  // describe() and __str__ use the same function and so give the same sentence.
  c.method<&cost::size_class_description>(
      "describe($self)\n--\n\n"
      "The baseline that is billed and the ceiling the guest reports, in one sentence.");
  c.str<&cost::size_class_description>();
  c.repr<&cost::size_class_repr>();
}

}  // namespace

// Both make_type functions build their Python types from the define_* functions above.
PyTypeObject* PyClass<RateTable>::make_type() { return class_type<RateTable>(define_rate_table); }
PyTypeObject* PyClass<SizeClass>::make_type() { return class_type<SizeClass>(define_size_class); }

}  // namespace zz::py
