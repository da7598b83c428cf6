// Pricing one VM's life: line items per lifecycle phase and provider billing line, and the total,
// which becomes a lower bound (never a zero) when a phase has no published rate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "components/core/prelude/calendar.hpp"
#include "components/core/prelude/error.hpp"
#include "components/domain/cost/money.hpp"
#include "components/domain/cost/rates.hpp"
#include "components/domain/cost/size_class.hpp"

namespace zz::cost {

// In line-item order.
enum class CostPhase : std::uint8_t { ImageBuild, ImageStorage, Launch, Running, Suspended, Suspend, Resume };
inline constexpr std::array<CostPhase, 7> kCostPhases = {
    CostPhase::ImageBuild, CostPhase::ImageStorage, CostPhase::Launch, CostPhase::Running,
    CostPhase::Suspended,  CostPhase::Suspend,      CostPhase::Resume};
// "image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume".
const char* cost_phase_name(CostPhase phase);
// The phase with exactly this name, or InvalidArg "{quoted} is not a cost phase; the phases are ...".
Result<CostPhase> parse_cost_phase(std::string_view name);

enum class BillingLine : std::uint8_t { Vcpu, Memory, SnapshotStorage, SnapshotRead, SnapshotWrite };
inline constexpr std::array<BillingLine, 5> kBillingLines = {BillingLine::Vcpu, BillingLine::Memory,
                                                            BillingLine::SnapshotStorage, BillingLine::SnapshotRead,
                                                            BillingLine::SnapshotWrite};
// "vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write".
const char* billing_line_name(BillingLine line);

// Why the server-side image build has no price.
const char* build_unpriced_reason();

struct LineItem {
  CostPhase phase;
  std::optional<BillingLine> line;  // none for a phase without a published rate
  Decimal quantity;
  std::string unit;
  Amount amount;
  std::optional<Duration> duration;  // the phase duration the line was computed from
  std::string note;                  // possibly empty
};

// What happened, or what is planned.
struct PriceInputs {
  std::optional<Duration> running;
  std::optional<Duration> suspended;
  std::optional<Duration> image_build;
  std::optional<double> image_gb;
  std::optional<Duration> image_retained;
  std::uint32_t cycles = 0;  // suspend/resume cycles
  std::optional<double> snapshot_gb;
  bool launched = false;
};

struct CostReport {
  std::string label;
  SizeClass size;
  RateTable rates;
  std::vector<LineItem> items;  // in phase order
  std::optional<std::string> staleness;
};

// The exact sum of the priced amounts, and for each unpriced line its reason and phase.
struct Total {
  Decimal floor;
  std::vector<std::pair<std::string, CostPhase>> unpriced;  // empty: the total is exact

  bool is_lower_bound() const { return !unpriced.empty(); }
  std::vector<std::string> unpriced_reasons() const;
};

// Fails only when a float quantity cannot become an exact decimal (the snapshot GB is converted
// before the image GB), or, for absurd figures, when a sum or product would overflow the decimal.
Result<CostReport> price_run(const SizeClass& size, const PriceInputs& inputs, const RateTable& rates,
                             const CalendarDate& today, std::string label);

// The items of a report made by price_run always sum (price_run refuses those that would not).
Total total_of(const std::vector<LineItem>& items);
// The phase names of the unpriced entries, sorted by byte order, without duplicates.
std::vector<std::string> unpriced_phases(const Total& total);
// No line is unpriced.
bool complete(const CostReport& report);
// At least one line carries a duration and none of those is projected.
bool fully_measured(const CostReport& report);
// Copies of the items of one phase, in report order.
std::vector<LineItem> items_of_phase(const CostReport& report, CostPhase phase);

}  // namespace zz::cost
