// The warm-pool question for one size class and one wall-clock hold: keep the VM running, or
// suspend it for the same time? The per-cycle cost and the break-even hold travel with the
// headline, so that suspending constantly never reads as free.
#pragma once

#include <cstdint>
#include <string>

#include "components/domain/cost/pricing.hpp"

namespace zz::cost {

struct ResidencyComparison {
  SizeClass size;
  Duration hold;  // always projected
  std::uint32_t cycles;
  CostReport running;    // "left running"
  CostReport suspended;  // "suspended", its cycles included
  RateTable rates;
  Decimal ratio;  // running floor / suspended floor, computed once when the comparison is built
};

// Prices both sides of `hold` (made a projected duration) with `cycles` suspend/resume cycles on
// the suspended side.
Result<ResidencyComparison> compare_residency(const SizeClass& size, TimeSpan hold, std::uint32_t cycles,
                                              const RateTable& rates, const CalendarDate& today);

// The dollars of one suspend/resume cycle: baseline GB x (write + read rate).
Result<Decimal> per_cycle(const ResidencyComparison& c);
// The hold beyond which one cycle pays for itself; it depends only on the class and the table.
Result<Decimal> break_even_seconds(const ResidencyComparison& c);
inline const Decimal& residency_ratio(const ResidencyComparison& c) { return c.ratio; }
// Five lines joined by line feeds.
Result<std::string> render_comparison(const ResidencyComparison& c);
// The rendered text, or "<unrenderable comparison: {message}>": never fails.
std::string comparison_text(const ResidencyComparison& c);

}  // namespace zz::cost
