// An exact signed decimal: a 96-bit unsigned mantissa, a sign and a kept scale of 0..28 decimal
// places. 1.50 and 1.5 compare equal but keep their own text. Arithmetic is exact whenever the
// result fits; when it does not, the result is cut once, from the exact value, to the most places
// that fit, rounding half to even. A result whose whole part needs more than 96 bits is an error
// value, never a wrapped number.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/expected.hpp"

namespace zz::dec {

using Mantissa = unsigned __int128;  // only the low 96 bits are ever used

enum class DecimalErrorKind : std::uint8_t {
  Empty,           // nothing to parse
  Syntax,          // a character that is not part of a plain decimal
  TooManyPlaces,   // more than 28 places after the point
  Overflow,        // the mantissa would need more than 96 bits
  DivisionByZero,
};

struct DecimalError {
  DecimalErrorKind kind;
  // For Syntax: the byte offset of the first offending character.
  std::size_t position = 0;
};

// Display and debug forms (found by argument-dependent lookup by code that boxes causes).
std::string describe(const DecimalError& e);
std::string debug_describe(const DecimalError& e);

template <class T>
using DecResult = Expected<T, DecimalError>;

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  static constexpr Mantissa kMaxMantissa = (Mantissa{1} << 96) - 1;

  // Zero with scale 0.
  constexpr Decimal() = default;

  static DecResult<Decimal> from_parts(Mantissa mantissa, std::uint32_t scale, bool negative);
  static Decimal from_u64(std::uint64_t value) { return Decimal(value, 0, false); }

  // A plain decimal: an optional sign, digits with at most one point, at least one digit
  // ("1.50", "-3", ".5", "2."). No white space, exponent, grouping or underscore. The scale is the
  // number of digits written after the point; "-0" keeps its sign.
  static DecResult<Decimal> parse(std::string_view text);

  Mantissa mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_sign_negative() const { return negative_; }
  bool is_zero() const { return mantissa_ == 0; }

  // Full-scale text: "0.0811111030", "-1.50", "0", "-0.00".
  std::string to_string() const;
  // Rounded to `places` (half to even) and padded with zeros to exactly that many places:
  // 12.3 -> "12.30" at 2, 1.125 -> "1.12" at 2. Never fails.
  std::string to_fixed(std::uint32_t places) const;

  // At most `places` places, rounding half to even; a value with fewer places is unchanged.
  Decimal round_dp(std::uint32_t places) const;
  // The same value with trailing zeros after the point removed (0.000 becomes 0).
  Decimal normalize() const;

  Decimal abs() const { return Decimal(mantissa_, scale_, false); }
  Decimal negated() const { return Decimal(mantissa_, scale_, !negative_); }

  // The nearest double.
  double to_f64() const;

  // Scale of a sum or difference: the larger of the two; of a product: the sum of the two; of a
  // quotient: the fewest places at or above (dividend scale - divisor scale) that hold it exactly,
  // else as many as fit (up to 28). A zero result is positive.
  DecResult<Decimal> add(const Decimal& other) const;
  DecResult<Decimal> sub(const Decimal& other) const;
  DecResult<Decimal> mul(const Decimal& other) const;
  DecResult<Decimal> div(const Decimal& other) const;

  // Compares values: 1.50 == 1.5, -0 == 0.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // Same mantissa, scale and sign (1.50 is not identical to 1.5).
  bool identical(const Decimal& other) const {
    return mantissa_ == other.mantissa_ && scale_ == other.scale_ && negative_ == other.negative_;
  }

 private:
  Decimal(Mantissa m, std::uint32_t s, bool neg) : mantissa_(m), scale_(s), negative_(neg) {}
  friend struct DecimalAccess;

  Mantissa mantissa_ = 0;
  std::uint32_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace zz::dec
