// JSON forms of amounts, line items and reports, written with the platform's JSON writer. Every
// object's members are written in ascending byte order of their keys, so a reader that keeps member
// order (Python's json.loads into a dict) sees them sorted.
#pragma once

#include <string>

#include "components/domain/cost/pricing.hpp"
#include "platform/json/writer.hpp"

namespace zz::cost {

// {"kind": "estimated-usd", "usd": "<exact>"} or {"kind": "unpriced", "reason": "..."}.
void write_amount(json::Writer& w, const Amount& amount);
void write_line_item(json::Writer& w, const LineItem& item);
void write_report(json::Writer& w, const CostReport& report);

// The same, as compact JSON text. A label or note that is not UTF-8 (possible only from C++
// callers) is written with replacement characters rather than failing the whole report.
std::string amount_to_json(const Amount& amount);
std::string line_item_to_json(const LineItem& item);
std::string report_to_json(const CostReport& report);

}  // namespace zz::cost
