#include "components/domain/cost/report_json.hpp"

#include "components/domain/cost/report_text.hpp"

namespace zz::cost {

using nlohmann::ordered_json;

ordered_json amount_json(const Amount& amount) {
  ordered_json j = ordered_json::object();
  j["kind"] = amount.kind();
  if (const auto* usd = amount.usd()) {
    j["usd"] = usd->exact_text();
  } else {
    j["reason"] = amount.unpriced()->reason;
  }
  // "kind" < "reason" and "kind" < "usd": already in key order.
  return j;
}

ordered_json line_item_json(const LineItem& item) {
  ordered_json j = ordered_json::object();
  j["amount"] = amount_json(item.amount);
  if (item.duration) {
    j["duration"] = {{"provenance", provenance_name(item.duration->provenance)},
                     {"seconds", item.duration->seconds_f64()}};
  } else {
    j["duration"] = nullptr;
  }
  j["line"] = item.line ? ordered_json(billing_line_name(*item.line)) : ordered_json(nullptr);
  j["note"] = item.note;
  j["phase"] = cost_phase_name(item.phase);
  j["quantity"] = item.quantity.to_string();
  j["unit"] = item.unit;
  return j;
}

ordered_json report_json(const CostReport& report) {
  const Total total = total_of(report.items);
  ordered_json items = ordered_json::array();
  for (const auto& item : report.items) items.push_back(line_item_json(item));
  const SizeClass& size = report.size;

  ordered_json j = ordered_json::object();
  j["complete"] = complete(report);
  j["estimated"] = true;
  j["fullyMeasured"] = fully_measured(report);
  j["items"] = std::move(items);
  j["label"] = report.label;
  j["rates"] = {{"region", std::string(region_name(report.rates.region()))},
                {"retrieved", calendar_date_text(report.rates.retrieved())},
                {"sourceUrl", report.rates.source_url()}};
  j["size"] = {{"baselineMib", size.baseline_mib()},
               {"baselineVcpu", size.baseline_vcpu()},
               {"describe", size_class_description(size)},
               {"headroomMib", size.peak_mib() >= size.baseline_mib() ? size.headroom_mib() : 0u},
               {"peakMib", size.peak_mib()},
               {"peakVcpu", size.peak_vcpu()}};
  j["staleness"] = report.staleness ? ordered_json(*report.staleness) : ordered_json(nullptr);
  j["total"] = {{"isLowerBound", total.is_lower_bound()},
                {"priced", total.floor.to_string()},
                {"render", total_text(total)}};
  return j;
}

namespace {

// A label or note that is not UTF-8 (possible only from C++ callers) is written with replacement
// characters rather than failing the whole report.
std::string text_of(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

}  // namespace

std::string line_item_to_json(const LineItem& item) { return text_of(line_item_json(item)); }
std::string report_to_json(const CostReport& report) { return text_of(report_json(report)); }

}  // namespace zz::cost
