/*
 * Weighs keeping a VM running against suspending it for the same projected hold: it prices both
 * sides through price_run and divides their totals. per_cycle and break_even_seconds depend only
 * on the class baseline and the rate table, and render_comparison calls both to build its five
 * lines. comparison_text turns any failure into a bracketed message. Every decimal step goes
 * through money_result, so an overflow becomes an error instead of a wrong figure.
 */
#include "components/domain/cost/residency.hpp"

#include "components/domain/cost/report_text.hpp"
#include "platform/codec/text.hpp"

namespace zz::cost {

Result<ResidencyComparison> compare_residency(const SizeClass& size, TimeSpan hold_span, std::uint32_t cycles,
                                              const RateTable& rates, const CalendarDate& today) {
  // Both sides share this projected duration, so neither report counts as fully measured.
  const Duration hold = Duration::projected(hold_span);
  PriceInputs running_in;
  running_in.running = hold;
  // Only running time is set on this side; cycles stay 0 and launched stays false.
  CostReport running = ZZ_TRY(price_run(size, running_in, rates, today, "left running"));
  PriceInputs suspended_in;
  suspended_in.suspended = hold;
  suspended_in.cycles = cycles;
  CostReport suspended = ZZ_TRY(price_run(size, suspended_in, rates, today, "suspended"));
  // Every line of both sides is priced, and the suspended side always bills its minimum retention,
  // so the divisor is never zero.
  const Decimal ratio = ZZ_TRY(money_result(total_of(running.items).floor.div(total_of(suspended.items).floor),
                                            "running-to-suspended ratio"));
  return ResidencyComparison{size, hold, cycles, std::move(running), std::move(suspended), rates, ratio};
}

Result<Decimal> per_cycle(const ResidencyComparison& c) {
  // baseline_gb is MiB / 1024 as a float, so 2048 MiB gives 2.0; the conversion fails if the float
  // has no exact decimal form.
  const Decimal gb = ZZ_TRY(decimal_from_f64(c.size.baseline_gb()));
  const Decimal per_gb =
      ZZ_TRY(money_result(c.rates.snapshot_write_gb().add(c.rates.snapshot_read_gb()), "per-cycle rate"));
  // For a 2 GB baseline this is 2 times the sum of the per-GB write and read rates: one snapshot
  // written and read back.
  return money_result(gb.mul(per_gb), "per-cycle cost");
}

Result<Decimal> break_even_seconds(const ResidencyComparison& c) {
  const RateTable& t = c.rates;
  const Decimal vcpu = ZZ_TRY(decimal_from_f64(c.size.baseline_vcpu()));
  const Decimal gb = ZZ_TRY(decimal_from_f64(c.size.baseline_gb()));
  // Gives every failing step of the break-even arithmetic the same context text.
  auto step = [](dec::DecResult<Decimal> r) { return money_result(std::move(r), "break-even hold"); };
  // Running dollars per second, and snapshot storage dollars per second.
  const Decimal vcpu_rate = ZZ_TRY(step(vcpu.mul(t.vcpu_second())));
  const Decimal gb_rate = ZZ_TRY(step(gb.mul(t.gb_second())));
  const Decimal r = ZZ_TRY(step(vcpu_rate.add(gb_rate)));
  const Decimal storage_month = ZZ_TRY(step(gb.mul(t.storage_gb_month())));
  // s is storage dollars per second: GB times the monthly rate, divided by 2628000 seconds.
  const Decimal s = ZZ_TRY(step(storage_month.div(seconds_per_month())));
  // m is the secs field of the minimum retention, 604800 for the pinned table.
  const Decimal m = Decimal::from_u64(t.minimum_retention().secs);
  const Decimal cycle = ZZ_TRY(per_cycle(c));
  // The hold at which running costs as much as one cycle plus the minimum-retention storage.
  const Decimal retained = ZZ_TRY(step(s.mul(m)));
  const Decimal spent = ZZ_TRY(step(cycle.add(retained)));
  // h1 solves r x h = cycle + s x m: below the minimum retention, storage is billed for m seconds
  // whatever the hold is.
  const Decimal h1 = ZZ_TRY(step(spent.div(r)));
  // A hold that fits inside the retention keeps the flat storage charge, so h1 is the answer.
  if (h1 <= m) return h1;
  // Beyond the minimum retention storage grows with the hold, so each second saves r - s.
  const Decimal saved = ZZ_TRY(step(r.sub(s)));
  // Past m, storage also grows by s each second, so only the cycle has to be earned back at r - s
  // per second: h = cycle / (r - s).
  return step(cycle.div(saved));
}

Result<std::string> render_comparison(const ResidencyComparison& c) {
  const Decimal cycle = ZZ_TRY(per_cycle(c));
  const Decimal even = ZZ_TRY(break_even_seconds(c));
  return codec::cat(size_class_description(c.size), " held ", duration_text(c.hold), "\n",
                    "  running:   ", total_text(total_of(c.running.items)), "\n",
                    "  suspended: ", total_text(total_of(c.suspended.items)), " (", c.cycles, " cycle(s) included)\n",
                    "  ratio:     ", c.ratio.round_dp(1).to_string(), "x cheaper suspended\n",
                    "  per cycle: ", estimated_usd_text(EstimatedUsd(cycle)), " — break-even hold ",
                    even.round_dp(0).to_string(), "s, so avoid churn rather than residency");
}

std::string comparison_text(const ResidencyComparison& c) {
  auto text = render_comparison(c);
  // On failure the error message is wrapped in angle brackets instead of being passed on.
  if (text) return *text;
  return codec::cat("<unrenderable comparison: ", text.error().message, ">");
}

}  // namespace zz::cost
