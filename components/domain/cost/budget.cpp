/*
 * Judges a cost report's total against a dollar ceiling and renders the verdict for a person or as
 * JSON. budget_check parses the ceiling and the breach judgement, then takes the floor from
 * total_of and the phase names from unpriced_phases. render_verdict and verdict_to_json read only
 * the verdict, and overage supplies the excess whenever breached holds.
 */
#include "components/domain/cost/budget.hpp"

#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"
#include "platform/codec/unicode_space.hpp"
#include "platform/json/writer.hpp"

namespace zz::cost {

using codec::trim_unicode_space;

const char* on_breach_name(OnBreach o) { return o == OnBreach::Warn ? "warn" : "abort"; }
const char* budget_basis_name(BudgetBasis b) { return b == BudgetBasis::Exact ? "exact" : "lower-bound"; }

// There is no overage unless the floor is strictly above the ceiling, so a floor of 1.50 against
// 1.50 has none. A floor of 2.00 against 1.50 gives 0.50.
std::optional<Decimal> BudgetVerdict::overage() const {
  if (!breached()) return std::nullopt;
  // Both are non-negative and fit, so their difference always fits at the larger scale.
  auto diff = floor.sub(max_usd);
  // A failed subtraction is treated as an impossible state, so it panics instead of returning an
  // error.
  if (!diff) panic("a budget overage did not fit: " + describe(diff.error()));
  return *diff;
}

Result<BudgetVerdict> budget_check(const CostReport& report, std::string_view max_usd, std::string_view on_breach) {
  // Trimming first lets " 1.50 " parse, but the error quotes the untrimmed text.
  auto ceiling = Decimal::parse(trim_unicode_space(max_usd));
  if (!ceiling) {
    return fail(Error(ErrorKind::InvalidArg,
                      codec::cat(codec::quote(max_usd),
                                 " is not a dollar figure: money arithmetic here is decimal end to end, so the "
                                 "value must read as a plain decimal like 1.50"))
                    .with_source(ceiling.error()));
  }
  // The sign is checked after parsing, so text that cannot be parsed reports the parse failure and
  // not the sign.
  if (ceiling->is_sign_negative()) {
    return fail(ErrorKind::InvalidArg, codec::cat("a budget cannot be negative: ", max_usd));
  }
  OnBreach judgement;
  // The match is exact and case-sensitive, so "Warn" or " warn" is refused.
  if (on_breach == "warn") {
    judgement = OnBreach::Warn;
  } else if (on_breach == "abort") {
    judgement = OnBreach::Abort;
  } else {
    return fail(ErrorKind::InvalidArg,
                codec::cat(codec::quote(on_breach),
                           " is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, "
                           "because a breach of a lower-bound total has already been exceeded by an unknown margin"));
  }
  // total_of panics on a report whose priced amounts do not sum, but reports from price_run have
  // already passed that same sum.
  Total total = total_of(report.items);
  return BudgetVerdict{*ceiling, judgement, total.floor, unpriced_phases(total)};
}

std::string render_verdict(const BudgetVerdict& v) {
  std::string clause;
  if (v.is_lower_bound()) {
    std::string names;
    // Names are joined with ", ", so image-build and running give "image-build, running".
    for (const auto& n : v.unpriced_phases) names += codec::cat(names.empty() ? "" : ", ", n);
    clause = codec::cat(", and ", static_cast<std::uint64_t>(v.unpriced_phases.size()), " line(s) are unpriced (",
                        names, "), so the true figure is larger by an unknown margin");
  }
  // For a lower bound the sentence says "priced-floor" and "at least". For example, a floor of
  // 2.00 over a ceiling of 1.50 reads "exceeds --max-cost $1.50 by at least $0.500000".
  if (auto over = v.overage()) {
    return codec::cat("budget: the ", v.is_lower_bound() ? "priced-floor" : "estimated", " total $",
                      display_amount(v.floor), " exceeds --max-cost $", display_amount(v.max_usd), " by ",
                      v.is_lower_bound() ? "at least " : "", "$", display_amount(*over), clause);
  }
  // A floor within the ceiling still gets the understatement clause when lines are unpriced, and
  // the ceiling is printed in its parsed form.
  if (v.is_lower_bound()) {
    return codec::cat("budget: the priced floor $", display_amount(v.floor), " is within --max-cost $",
                      v.max_usd.to_string(), ", but that floor is a lower bound", clause);
  }
  return codec::cat("budget: the estimated total $", display_amount(v.floor), " is within --max-cost $",
                    v.max_usd.to_string());
}

std::string verdict_to_json(const BudgetVerdict& v) {
  auto over = v.overage();
  json::Writer w;
  w.begin_object()
      .key("basis").string(budget_basis_name(v.basis()))
      .key("breached").boolean(v.breached())
      .key("maxUsd").string(v.max_usd.to_string())
      .key("onBreach").string(on_breach_name(v.on_breach))
      .key("overageAtLeastUsd");
  // overageAtLeastUsd is null within the ceiling and goes through display_amount otherwise. The
  // same key is used for exact and lower-bound totals.
  if (over) {
    w.string(display_amount(*over));
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).text();
}

}  // namespace zz::cost
