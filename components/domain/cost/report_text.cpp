/*
 * Renders cost values as text for people. render_report writes a header naming the region and
 * retrieval date, then an optional warning, then one padded line per item from line_item_text,
 * then the total from total_text. The total is recomputed from the items on each call.
 */
#include "components/domain/cost/report_text.hpp"

#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

// Pads on the right only: text already at or past width comes back unchanged, so a long phase or
// quantity shifts the later columns instead of being cut.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  // The separator goes before every part except while out is still empty, so an empty first part
  // also keeps the second part from getting a separator.
  for (const auto& p : parts) out += codec::cat(out.empty() ? "" : separator, p);
  return out;
}

}  // namespace

std::string line_item_text(const LineItem& item) {
  std::string text = codec::cat(padded(cost_phase_name(item.phase), 14), " ",
                                padded(codec::cat(display_quantity(item.quantity), " ", item.unit), 26), " ",
                                amount_text(item.amount));
  if (!item.note.empty()) text += codec::cat("  [", item.note, "]");
  return text;
}

std::string total_text(const Total& total) {
  const std::string floor = estimated_usd_text(EstimatedUsd(total.floor));
  if (!total.is_lower_bound()) return floor;
  // The count includes every unpriced line, but the listed phases are deduplicated, so two
  // unpriced image-build lines read "plus 2 unpriced (image-build)".
  return codec::cat("at least ", floor, ", plus ", static_cast<std::uint64_t>(total.unpriced.size()), " unpriced (",
                    joined(unpriced_phases(total), ", "), ")");
}

std::string render_report(const CostReport& report) {
  std::string out = codec::cat(report.label, " — ", size_class_description(report.size), "\n",
                               "dollars are estimates derived from published ", region_name(report.rates.region()),
                               " rates (retrieved ", calendar_date_text(report.rates.retrieved()),
                               "); only Cost Explorer knows the bill");
  if (report.staleness) out += codec::cat("\nWARNING: ", *report.staleness);
  for (const auto& item : report.items) out += codec::cat("\n  ", line_item_text(item));
  out += codec::cat("\ntotal: ", total_text(total_of(report.items)));
  return out;
}

}  // namespace zz::cost
