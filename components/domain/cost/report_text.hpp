// Plain-text forms of line items, totals and reports, for humans: the report leads with what its
// dollars are (estimates from published rates, not the bill).
#pragma once

#include <string>

#include "components/domain/cost/pricing.hpp"

namespace zz::cost {

// Phase padded to 14, "{quantity} {unit}" padded to 26, the amount; then "  [note]" when there is a
// note.
std::string line_item_text(const LineItem& item);
// "~$0.126100 (estimated)", or "at least ~$..., plus N unpriced (phases)".
std::string total_text(const Total& total);
// The report's lines joined by line feeds, with no final line feed.
std::string render_report(const CostReport& report);

}  // namespace zz::cost
