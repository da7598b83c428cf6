// A report's total judged against a dollar ceiling, under a judgement the caller must name: a
// breach of a lower-bound total is already exceeded by an unknown margin, so there is no default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/domain/cost/pricing.hpp"

namespace zz::cost {

enum class OnBreach : std::uint8_t { Warn, Abort };
const char* on_breach_name(OnBreach o);  // "warn", "abort"

enum class BudgetBasis : std::uint8_t { Exact, LowerBound };
const char* budget_basis_name(BudgetBasis b);  // "exact", "lower-bound"

struct BudgetVerdict {
  Decimal max_usd;  // as parsed: 1.50 stays 1.50
  OnBreach on_breach;
  Decimal floor;  // the total's floor (the whole estimate when exact)
  std::vector<std::string> unpriced_phases;  // sorted, distinct; empty for an exact total

  bool is_lower_bound() const { return !unpriced_phases.empty(); }
  BudgetBasis basis() const { return is_lower_bound() ? BudgetBasis::LowerBound : BudgetBasis::Exact; }
  // Strictly over: a floor equal to the ceiling is within it.
  bool breached() const { return floor > max_usd; }
  // floor - max_usd when breached (for a lower bound the true overage is at least this).
  std::optional<Decimal> overage() const;
  bool aborts() const { return breached() && on_breach == OnBreach::Abort; }
};

// Trims Unicode white space off the ceiling and parses it; refuses a ceiling that is not a plain
// decimal (the parse failure as source), a negative one, and a judgement other than exactly
// "warn" or "abort", in that order.
Result<BudgetVerdict> budget_check(const CostReport& report, std::string_view max_usd, std::string_view on_breach);

// One line for a human.
std::string render_verdict(const BudgetVerdict& verdict);
std::string verdict_to_json(const BudgetVerdict& verdict);

}  // namespace zz::cost
