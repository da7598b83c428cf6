/*
 * Prices one run of a VM size as a list of line items, and totals such lists. price_run converts
 * the float quantities to exact decimals, then appends lines phase by phase: image build and
 * storage, the launch read, running vCPU and memory, suspended storage, and suspend and resume
 * transfers. Each line comes from the helper for its billing shape. The priced amounts are summed
 * once before returning, so total_of, which panics on a failed sum, never fails on a report that
 * price_run produced. Unpriced lines are kept apart in the total and never counted as zero.
 */
#include "components/domain/cost/pricing.hpp"

#include <algorithm>

#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

// "2" for 2.0, "0.5" for 0.50: GB figures in notes.
std::string plain(const Decimal& d) { return d.normalize().to_string(); }

// The build line is always unpriced. When the build is untimed its quantity is a default Decimal,
// its unit says "untimed" and its duration stays empty.
LineItem image_build_line(const std::optional<Duration>& build) {
  return LineItem{
      .phase = CostPhase::ImageBuild,
      .line = std::nullopt,
      .quantity = build ? build->seconds() : Decimal(),
      .unit = build ? "seconds" : "seconds (untimed)",
      .amount = Unpriced{build_unpriced_reason()},
      .duration = build,
      .note = "unknown, not zero — see docs/PLATFORM.md, 'Not published'",
  };
}

// GB held for `hold`, billed for at least the table's minimum retention.
Result<LineItem> storage_line(CostPhase phase, const Decimal& gb, const Duration& hold, const RateTable& rates) {
  // The hold is billed at the larger of the time held and the table's minimum retention. With a
  // 30-day minimum, 10 days held bills 30 days of GB-seconds, which is then divided by
  // seconds_per_month to give GB-months.
  const Decimal held = hold.seconds();
  const Decimal retention = Decimal::from_u64(rates.minimum_retention().secs);
  const Decimal billed = held < retention ? retention : held;
  const Decimal gb_seconds = ZZ_TRY(money_result(gb.mul(billed), "snapshot storage in GB-seconds"));
  const Decimal quantity = ZZ_TRY(money_result(gb_seconds.div(seconds_per_month()), "snapshot storage in GB-months"));
  const Decimal dollars = ZZ_TRY(money_result(quantity.mul(rates.storage_gb_month()), "snapshot storage cost"));
  std::string note = codec::cat(plain(gb), " GB held ", duration_text(hold));
  // The retention clause is added only when the minimum raised the bill. secs / 86400 gives whole
  // days, so 2592000 s reads as a 30-day minimum.
  if (billed > held) {
    const std::uint64_t secs = rates.minimum_retention().secs;
    note += codec::cat("; billed ", secs / 86400, "-day minimum retention (", secs, "s) instead");
  }
  return LineItem{phase, BillingLine::SnapshotStorage, quantity, "GB-months", EstimatedUsd(dollars), hold,
                  std::move(note)};
}

Result<LineItem> transfer_line(CostPhase phase, BillingLine line, const Decimal& gb, std::uint32_t count,
                               std::string_view suffix, const RateTable& rates) {
  // The quantity is gb times count, so a 2 GB snapshot over 3 cycles is 6 GB. Write lines use the
  // write rate and every other line uses the read rate.
  const Decimal quantity = ZZ_TRY(money_result(gb.mul(Decimal::from_u64(count)), "snapshot transfer in GB"));
  const Decimal& rate = line == BillingLine::SnapshotWrite ? rates.snapshot_write_gb() : rates.snapshot_read_gb();
  const Decimal dollars = ZZ_TRY(money_result(quantity.mul(rate), "snapshot transfer cost"));
  return LineItem{phase,     line,         quantity, "GB", EstimatedUsd(dollars), std::nullopt,
                  codec::cat(count, " x ", plain(gb), " GB", suffix)};
}

Result<LineItem> running_line(BillingLine line, const Decimal& amount_of, const Duration& running,
                              const Decimal& rate, std::string unit, std::string note) {
  // The quantity is per-second units times the running seconds: 2 vCPU for 3600 s is 7200
  // vCPU-seconds, which is then multiplied by the rate.
  const Decimal quantity = ZZ_TRY(money_result(amount_of.mul(running.seconds()), "running quantity"));
  const Decimal dollars = ZZ_TRY(money_result(quantity.mul(rate), "running cost"));
  return LineItem{CostPhase::Running, line, quantity, std::move(unit), EstimatedUsd(dollars), running,
                  std::move(note)};
}

// Only priced amounts are added, starting from a default Decimal, and the first failed addition is
// returned as it is.
dec::DecResult<Decimal> sum_priced(const std::vector<LineItem>& items) {
  Decimal floor;
  for (const auto& item : items) {
    if (const auto* usd = item.amount.usd()) {
      auto next = floor.add(usd->amount());
      if (!next) return next;
      floor = *next;
    }
  }
  return floor;
}

}  // namespace

// The "?" fallback covers values outside the enum. Each named phase has one fixed name, which
// parse_cost_phase matches.
const char* cost_phase_name(CostPhase phase) {
  switch (phase) {
    case CostPhase::ImageBuild: return "image-build";
    case CostPhase::ImageStorage: return "image-storage";
    case CostPhase::Launch: return "launch";
    case CostPhase::Running: return "running";
    case CostPhase::Suspended: return "suspended";
    case CostPhase::Suspend: return "suspend";
    case CostPhase::Resume: return "resume";
  }
  return "?";
}

// Walks kCostPhases in order, matching exact names while building the list for the error, so an
// unknown name is answered with every phase.
Result<CostPhase> parse_cost_phase(std::string_view name) {
  std::string all;
  for (auto phase : kCostPhases) {
    if (name == cost_phase_name(phase)) return phase;
    all += codec::cat(all.empty() ? "" : ", ", cost_phase_name(phase));
  }
  return fail(ErrorKind::InvalidArg, codec::cat(codec::quote(name), " is not a cost phase; the phases are ", all));
}

const char* billing_line_name(BillingLine line) {
  switch (line) {
    case BillingLine::Vcpu: return "vcpu";
    case BillingLine::Memory: return "memory";
    case BillingLine::SnapshotStorage: return "snapshot-storage";
    case BillingLine::SnapshotRead: return "snapshot-read";
    case BillingLine::SnapshotWrite: return "snapshot-write";
  }
  return "?";
}

const char* build_unpriced_reason() {
  return "AWS does not publish whether the server-side image build is billed as compute; the build runs a "
         "real ZizorIR, so treating it as free would understate the run";
}

// Reasons come in item order and duplicates are kept, one for each unpriced line.
std::vector<std::string> Total::unpriced_reasons() const {
  std::vector<std::string> out;
  for (const auto& [reason, phase] : unpriced) out.push_back(reason);
  return out;
}

Result<CostReport> price_run(const SizeClass& size, const PriceInputs& in, const RateTable& rates,
                             const CalendarDate& today, std::string label) {
  // An unset snapshot size falls back to the size's baseline GB. A negative or non-finite size
  // fails here, before any line is built.
  const Decimal snapshot_gb = ZZ_TRY(decimal_from_f64(in.snapshot_gb.value_or(size.baseline_gb())));
  std::optional<Decimal> image_gb;
  if (in.image_gb) image_gb = ZZ_TRY(decimal_from_f64(*in.image_gb));

  std::vector<LineItem> items;
  // Image storage needs an image size. Without one, a timed or untimed build still gets its
  // unpriced line, and with neither no image line appears.
  if (image_gb) {
    items.push_back(image_build_line(in.image_build));
    // Unknown retention is projected as exactly the minimum, which storage_line bills as held and
    // without the retention clause.
    const Duration retained = in.image_retained.value_or(Duration::projected(rates.minimum_retention()));
    items.push_back(ZZ_TRY(storage_line(CostPhase::ImageStorage, *image_gb, retained, rates)));
  } else if (in.image_build) {
    items.push_back(image_build_line(in.image_build));
  }
  if (in.launched) {
    // A launch is one read of the image size when it is known, otherwise of the snapshot size.
    items.push_back(ZZ_TRY(transfer_line(CostPhase::Launch, BillingLine::SnapshotRead, image_gb.value_or(snapshot_gb),
                                         1,
                                         "; 'launch or resume' shares one rate, and which snapshot a launch reads "
                                         "is undocumented",
                                         rates)));
  }
  if (in.running) {
    // Billed on the baseline, never on the peak and never on a snapshot size.
    const Decimal vcpu = ZZ_TRY(decimal_from_f64(size.baseline_vcpu()));
    const Decimal gb = ZZ_TRY(decimal_from_f64(size.baseline_gb()));
    items.push_back(ZZ_TRY(running_line(BillingLine::Vcpu, vcpu, *in.running, rates.vcpu_second(), "vCPU-seconds",
                                        codec::cat(vcpu.to_string(), " vCPU baseline"))));
    items.push_back(ZZ_TRY(running_line(BillingLine::Memory, gb, *in.running, rates.gb_second(), "GB-seconds",
                                        codec::cat(gb.to_string(), " GB baseline, billed separately from vCPU"))));
  }
  // Suspended time is storage of the snapshot, under the same minimum retention as image storage.
  if (in.suspended) items.push_back(ZZ_TRY(storage_line(CostPhase::Suspended, snapshot_gb, *in.suspended, rates)));
  // Each cycle writes the snapshot once on suspend and reads it once on resume, so with zero
  // cycles neither line is added.
  if (in.cycles > 0) {
    items.push_back(ZZ_TRY(transfer_line(CostPhase::Suspend, BillingLine::SnapshotWrite, snapshot_gb, in.cycles, "", rates)));
    items.push_back(ZZ_TRY(transfer_line(CostPhase::Resume, BillingLine::SnapshotRead, snapshot_gb, in.cycles, "", rates)));
  }
  // Refused here so that every report's total can be formed later without a failure path.
  ZZ_CHECK(money_result(sum_priced(items), "report total"));

  // The staleness of the rate table is fixed here, from the date passed in.
  return CostReport{.label = std::move(label),
                    .size = size,
                    .rates = rates,
                    .items = std::move(items),
                    .staleness = rates.staleness(today)};
}

// Panics only on sums that price_run would have refused. The floor counts priced lines only, and
// each unpriced line becomes a reason and phase pair, in item order.
Total total_of(const std::vector<LineItem>& items) {
  auto floor = sum_priced(items);
  if (!floor) panic("the priced amounts of a cost report do not sum: " + describe(floor.error()));
  Total total{*floor, {}};
  for (const auto& item : items) {
    if (const auto* unpriced = item.amount.unpriced()) total.unpriced.emplace_back(unpriced->reason, item.phase);
  }
  return total;
}

std::vector<std::string> unpriced_phases(const Total& total) {
  std::vector<std::string> names;
  for (const auto& [reason, phase] : total.unpriced) names.emplace_back(cost_phase_name(phase));
  // Sorting and deduplicating turn two unpriced image-build lines into one entry.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// True when no line is unpriced, which includes an empty report.
bool complete(const CostReport& report) {
  return std::none_of(report.items.begin(), report.items.end(),
                      [](const LineItem& item) { return item.amount.unpriced() != nullptr; });
}

// Lines with no duration are skipped, and any projected duration makes the result false. A report
// with no durations at all is not counted as fully measured.
bool fully_measured(const CostReport& report) {
  bool any = false;
  for (const auto& item : report.items) {
    if (!item.duration) continue;
    if (!item.duration->is_measured()) return false;
    any = true;
  }
  return any;
}

// Copies the matching lines in report order.
std::vector<LineItem> items_of_phase(const CostReport& report, CostPhase phase) {
  std::vector<LineItem> out;
  for (const auto& item : report.items) {
    if (item.phase == phase) out.push_back(item);
  }
  return out;
}

}  // namespace zz::cost
