// JSON forms of amounts, line items and reports. Every object's members are written in ascending
// byte order of their keys, so a reader that keeps member order (Python's json.loads into a dict)
// sees them sorted.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "components/domain/cost/pricing.hpp"

namespace zz::cost {

// {"kind": "estimated-usd", "usd": "<exact>"} or {"kind": "unpriced", "reason": "..."}.
nlohmann::ordered_json amount_json(const Amount& amount);
nlohmann::ordered_json line_item_json(const LineItem& item);
nlohmann::ordered_json report_json(const CostReport& report);

// The same, as compact JSON text.
std::string line_item_to_json(const LineItem& item);
std::string report_to_json(const CostReport& report);

}  // namespace zz::cost
