/*
 * Out-of-line parts of the cost value types: durations built from float seconds, exact decimal
 * seconds, display rounding for amounts and quantities, and the text for each amount kind. Two
 * functions turn bad input into InvalidArg errors that name the input: decimal_from_f64 for a
 * float quantity and money_result for a failed decimal operation.
 */
#include "components/domain/cost/money.hpp"

#include <cmath>

#include "components/domain/cost/seconds.hpp"
#include "platform/codec/text.hpp"

namespace zz::cost {

const char* provenance_name(Provenance p) { return p == Provenance::Measured ? "measured" : "projected"; }

// duration_for_cost checks and converts the float, and ZZ_TRY passes its error through unchanged.
// Only the provenance differs from projected_secs.
Result<Duration> Duration::measured_secs(double seconds) {
  auto span = ZZ_TRY(duration_for_cost(seconds));
  return measured(span);
}

Result<Duration> Duration::projected_secs(double seconds) {
  auto span = ZZ_TRY(duration_for_cost(seconds));
  return projected(span);
}

Decimal Duration::seconds() const {
  // Below 2^64 * 10^9 + 10^9, which a 96-bit mantissa always holds.
  dec::Mantissa nanos_total = static_cast<dec::Mantissa>(span.secs) * 1'000'000'000u + span.nanos;
  // The nanosecond count is taken at scale 9, so 1 s plus 500000000 ns is 1.500000000. Normalizing
  // turns that into 1.5 and turns 3600 s into 3600.
  return Decimal::from_parts(nanos_total, 9, false)->normalize();
}

std::string duration_text(const Duration& d) {
  return codec::cat(d.seconds().to_string(), "s (", provenance_name(d.provenance), ")");
}

const char* Amount::kind() const { return usd() ? "estimated-usd" : "unpriced"; }

std::string display_amount(const Decimal& value) {
  static const Decimal one = Decimal::from_u64(1);
  // The cutoff is on the absolute value, so 0.5 gives 0.500000, -0.25 gives -0.250000 and 12.3
  // gives 12.30.
  return value.to_fixed(value.abs() < one ? 6 : 2);
}

// Rounding comes before normalizing, so 0.0081114 gives 0.008111 and 1.50 gives 1.5.
std::string display_quantity(const Decimal& value) { return value.round_dp(6).normalize().to_string(); }

std::string estimated_usd_text(const EstimatedUsd& usd) {
  return codec::cat("~$", display_amount(usd.amount()), " (estimated)");
}

std::string unpriced_text(const Unpriced& unpriced) { return codec::cat("unpriced — ", unpriced.reason); }

std::string amount_text(const Amount& amount) {
  if (const auto* usd = amount.usd()) return estimated_usd_text(*usd);
  // Amount holds exactly one alternative, so when usd() is null, unpriced() is not.
  return unpriced_text(*amount.unpriced());
}

Result<Decimal> decimal_from_f64(double quantity) {
  // Bad floats are refused before any conversion, and the message quotes the float through
  // plain_float, for example "-2 GB".
  if (std::isnan(quantity) || std::isinf(quantity) || quantity < 0) {
    return fail(ErrorKind::InvalidArg,
                codec::cat(codec::plain_float(quantity),
                           " GB is not a quantity that can be priced: a size must be finite and "
                           "non-negative, and a negative one would render as a credit on the report"));
  }
  if (quantity == 0) quantity = 0;  // -0 is zero, not a negative quantity
  // The shortest round-trip text is what makes 0.1 parse as exactly 0.1 and not as the binary
  // expansion of the double.
  const std::string text = codec::plain_float(quantity);
  auto parsed = Decimal::parse(text);
  // Texts beyond the decimal's range, such as 1e300 or 5e-324, fail here, and the parse error
  // becomes the source.
  if (!parsed) {
    return fail(Error(ErrorKind::InvalidArg,
                      codec::cat(text,
                                 " GB cannot be represented exactly in decimal, and money arithmetic "
                                 "here is decimal end to end so that a figure can be reconciled against "
                                 "the rate table"))
                    .with_source(parsed.error()));
  }
  return *parsed;
}

Result<Decimal> money_result(dec::DecResult<Decimal> r, std::string_view what) {
  if (r) return *r;
  // Division by zero is the only kind named on its own; every other failure is reported as too
  // large for the 29-digit decimal.
  if (r.error().kind == dec::DecimalErrorKind::DivisionByZero) {
    return fail(Error(ErrorKind::InvalidArg, codec::cat("the ", what, " has no value: it divides by zero"))
                    .with_source(r.error()));
  }
  return fail(Error(ErrorKind::InvalidArg,
                    codec::cat("the ", what,
                               " is too large for exact decimal money (29 significant digits); the "
                               "sizes, durations or cycles given are beyond any real VM's life"))
                  .with_source(r.error()));
}

}  // namespace zz::cost
