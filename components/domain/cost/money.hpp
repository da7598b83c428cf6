// The two value kinds behind every cost figure: durations that say how they are known, and money
// that is an exact decimal from end to end, rounded only when it is displayed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"
#include "platform/decimal/decimal.hpp"

namespace zz::cost {

using dec::Decimal;

enum class Provenance : std::uint8_t { Measured = 0, Projected = 1 };
// "measured" or "projected".
const char* provenance_name(Provenance p);

// A span of seconds and how it is known.
struct Duration {
  TimeSpan span;
  Provenance provenance = Provenance::Measured;

  static Duration measured(TimeSpan s) { return {s, Provenance::Measured}; }
  static Duration projected(TimeSpan s) { return {s, Provenance::Projected}; }
  // Float seconds through duration_for_cost; its refusal (with the credit clause) is the error.
  static Result<Duration> measured_secs(double seconds);
  static Result<Duration> projected_secs(double seconds);

  bool is_measured() const { return provenance == Provenance::Measured; }
  // Whole seconds + nanoseconds / 10^9 as an exact decimal, trailing zeros removed.
  Decimal seconds() const;
  // The same in floating point (seconds are the only figures with a float accessor).
  double seconds_f64() const { return span.as_secs_f64(); }

  friend bool operator==(const Duration&, const Duration&) = default;
};

// "3600s (projected)", "1.5s (measured)".
std::string duration_text(const Duration& d);

// Dollars derived from published rates: not the bill. No arithmetic is offered on purpose.
class EstimatedUsd {
 public:
  explicit EstimatedUsd(Decimal amount) : amount_(amount) {}
  const Decimal& amount() const { return amount_; }
  // The decimal's full-precision text.
  std::string exact_text() const { return amount_.to_string(); }

 private:
  Decimal amount_;
};

// A measured quantity with no published rate, and why.
struct Unpriced {
  std::string reason;
};

// Exactly one of an estimate or an unpriced reason; an unpriced amount is never summed as zero.
class Amount {
 public:
  Amount(EstimatedUsd usd) : value_(std::move(usd)) {}
  Amount(Unpriced unpriced) : value_(std::move(unpriced)) {}

  // "estimated-usd" or "unpriced".
  const char* kind() const;
  const EstimatedUsd* usd() const { return std::get_if<EstimatedUsd>(&value_); }
  const Unpriced* unpriced() const { return std::get_if<Unpriced>(&value_); }

 private:
  std::variant<EstimatedUsd, Unpriced> value_;
};

// Six places below 1 (in absolute value), else two; half to even, then padded: 12.30, 0.500000.
std::string display_amount(const Decimal& value);
// Six places, half to even, trailing zeros removed: 3600, 0.008111, 1.5.
std::string display_quantity(const Decimal& value);

// "~$0.126100 (estimated)".
std::string estimated_usd_text(const EstimatedUsd& usd);
// "unpriced — {reason}".
std::string unpriced_text(const Unpriced& unpriced);
std::string amount_text(const Amount& amount);

// A float GB or vCPU quantity as the exact decimal of its shortest round-trip text (0.1 stays 0.1).
// Refuses negative, NaN and infinite values, and texts no decimal can hold (1e300, 5e-324), the
// latter with the parse failure as the error's source.
Result<Decimal> decimal_from_f64(double quantity);

// An arithmetic result of the cost model. The decimal overflows only for absurd caller figures
// (a quantity near 10^9 GB held for close to 2^64 seconds); that is refused as bad input, naming
// `what` was being computed, instead of wrapping or saturating.
Result<Decimal> money_result(dec::DecResult<Decimal> r, std::string_view what);

}  // namespace zz::cost
