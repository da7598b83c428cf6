/*
 * Serialises cost values to JSON through one shared json::Writer: write_report calls
 * write_line_item for each item, and write_line_item calls write_amount. The *_to_json wrappers
 * each run a fresh writer and take its text. Every object writes its keys in ascending byte order
 * by hand, so a new key must be placed at its sorted position. The totals and flags of a report
 * are recomputed from its items on each write, not stored.
 */
#include "components/domain/cost/report_json.hpp"

#include "components/domain/cost/report_text.hpp"

namespace zz::cost {

void write_amount(json::Writer& w, const Amount& amount) {
  w.begin_object().key("kind").string(amount.kind());
  // "kind" < "reason" and "kind" < "usd": already in key order.
  if (const auto* usd = amount.usd()) {
    w.key("usd").string(usd->exact_text());
  } else {
    w.key("reason").string(amount.unpriced()->reason);
  }
  w.end_object();
}

void write_line_item(json::Writer& w, const LineItem& item) {
  w.begin_object().key("amount");
  write_amount(w, item.amount);
  w.key("duration");
  // A missing duration is written as an explicit null, so every item carries the key.
  if (item.duration) {
    w.begin_object()
        .key("provenance").string(provenance_name(item.duration->provenance))
        .key("seconds").float_number(item.duration->seconds_f64())
        .end_object();
  } else {
    w.null();
  }
  w.key("line");
  if (item.line) {
    w.string(billing_line_name(*item.line));
  } else {
    w.null();
  }
  w.key("note").string(item.note)
      .key("phase").string(cost_phase_name(item.phase))
      .key("quantity").string(item.quantity.to_string())
      .key("unit").string(item.unit)
      .end_object();
}

void write_report(json::Writer& w, const CostReport& report) {
  // Computed once and shared by isLowerBound, priced and render, so those three fields always
  // agree.
  const Total total = total_of(report.items);
  const SizeClass& size = report.size;
  w.begin_object()
      .key("complete").boolean(complete(report))
      .key("estimated").boolean(true)
      .key("fullyMeasured").boolean(fully_measured(report))
      .key("items").begin_array();
  for (const auto& item : report.items) write_line_item(w, item);
  w.end_array()
      .key("label").string(report.label)
      .key("rates").begin_object()
          .key("region").string(region_name(report.rates.region()))
          .key("retrieved").string(calendar_date_text(report.rates.retrieved()))
          .key("sourceUrl").string(report.rates.source_url())
      .end_object()
      .key("size").begin_object()
          .key("baselineMib").number(std::uint64_t{size.baseline_mib()})
          .key("baselineVcpu").float_number(size.baseline_vcpu())
          .key("describe").string(size_class_description(size))
          .key("headroomMib").number(std::uint64_t{size.peak_mib() >= size.baseline_mib() ? size.headroom_mib() : 0u})
          .key("peakMib").number(std::uint64_t{size.peak_mib()})
          .key("peakVcpu").float_number(size.peak_vcpu())
      .end_object()
      .key("staleness").string_or_null(report.staleness)
      .key("total").begin_object()
          .key("isLowerBound").boolean(total.is_lower_bound())
          .key("priced").string(total.floor.to_string())
          .key("render").string(total_text(total))
      .end_object()
      .end_object();
}

std::string amount_to_json(const Amount& amount) {
  json::Writer w;
  write_amount(w, amount);
  // The writer is moved from to take its buffer, so w must not be used afterwards.
  return std::move(w).text();
}

std::string line_item_to_json(const LineItem& item) {
  json::Writer w;
  write_line_item(w, item);
  return std::move(w).text();
}

std::string report_to_json(const CostReport& report) {
  json::Writer w;
  write_report(w, report);
  return std::move(w).text();
}

}  // namespace zz::cost
