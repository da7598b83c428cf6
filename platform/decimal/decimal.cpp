/*
 * Arithmetic widens the mantissas to Wide, computes the exact result there, and passes it to
 * DecimalAccess::fit or signed_result. Those two choose the scale and reject mantissas over 96
 * bits. parse and from_parts build values directly and check the scale and mantissa limits
 * themselves. round_dp, normalize and to_string never fail. Comparison aligns both mantissas to
 * the larger scale before comparing them.
 */
#include "platform/decimal/decimal.hpp"

#include <algorithm>
#include <charconv>

#include "platform/decimal/wide.hpp"

namespace zz::dec {

using detail::Wide;

// Each kind maps to one fixed sentence, and only Syntax adds its byte offset. The trailing return
// covers a value outside the enum.
std::string describe(const DecimalError& e) {
  switch (e.kind) {
    case DecimalErrorKind::Empty:
      return "there are no digits to read as a decimal";
    case DecimalErrorKind::Syntax:
      return "byte " + std::to_string(e.position) +
             " is not part of a plain decimal (an optional sign, digits and at most one point)";
    case DecimalErrorKind::TooManyPlaces:
      return "a decimal holds at most 28 places after the point";
    case DecimalErrorKind::Overflow:
      return "the value needs more digits than a 96-bit decimal mantissa holds";
    case DecimalErrorKind::DivisionByZero:
      return "division by zero";
  }
  return "decimal error";
}

std::string debug_describe(const DecimalError& e) {
  switch (e.kind) {
    case DecimalErrorKind::Empty: return "DecimalError::Empty";
    case DecimalErrorKind::Syntax: return "DecimalError::Syntax { position: " + std::to_string(e.position) + " }";
    case DecimalErrorKind::TooManyPlaces: return "DecimalError::TooManyPlaces";
    case DecimalErrorKind::Overflow: return "DecimalError::Overflow";
    case DecimalErrorKind::DivisionByZero: return "DecimalError::DivisionByZero";
  }
  return "DecimalError";
}

// Builds results from wide intermediate values.
struct DecimalAccess {
  static Decimal make(Mantissa m, std::uint32_t s, bool neg) { return Decimal(m, s, neg); }

  // The exact value numerator / 10^natural_scale, cut once to the most places (at most
  // min(natural_scale, 28)) at which its rounded mantissa fits 96 bits.
  static DecResult<Decimal> fit(const Wide& numerator, std::uint32_t natural_scale, bool negative) {
    // Starts at the most places allowed and drops one place per round, always rounding the
    // original numerator. Example: 12345 at natural scale 3, if it did not fit, becomes
    // round(1234.5) = 1234 at scale 2, then round(123.45) = 123 at scale 1.
    std::uint32_t scale = std::min(natural_scale, Decimal::kMaxScale);
    for (;;) {
      Wide m = scale == natural_scale
                   ? numerator
                   : detail::round_half_even(numerator, Wide::pow10(natural_scale - scale));
      if (m.fits_96()) return signed_result(m.low_128(), scale, negative);
      // Reaching scale 0 means the whole part alone needs more than 96 bits.
      if (scale == 0) return unexpected(DecimalError{DecimalErrorKind::Overflow});
      --scale;
    }
  }

  // A zero mantissa is always made positive, so -1.5 + 1.5 gives 0.0, not -0.0.
  static Decimal signed_result(Mantissa m, std::uint32_t scale, bool negative) {
    return Decimal(m, scale, negative && m != 0);
  }

  // Requires scale >= d.scale_. For example, 1.5 aligned to 2 places gives mantissa 150.
  static Wide aligned(const Decimal& d, std::uint32_t scale) {
    Wide w = Wide::from_u128(d.mantissa_);
    return w * Wide::pow10(scale - d.scale_);
  }
};

DecResult<Decimal> Decimal::from_parts(Mantissa mantissa, std::uint32_t scale, bool negative) {
  if (scale > kMaxScale) return unexpected(DecimalError{DecimalErrorKind::TooManyPlaces});
  if (mantissa > kMaxMantissa) return unexpected(DecimalError{DecimalErrorKind::Overflow});
  return Decimal(mantissa, scale, negative);
}

DecResult<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // Only one leading sign is read, so "+-1" is a Syntax error at offset 1.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  Mantissa m = 0;
  std::uint32_t places = 0;
  bool seen_point = false;
  bool seen_digit = false;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // A second point falls through to the digit check and is a Syntax error at its own offset.
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') return unexpected(DecimalError{DecimalErrorKind::Syntax, i});
    seen_digit = true;
    if (seen_point) ++places;
    unsigned digit = static_cast<unsigned>(c - '0');
    // m*10 + digit stays within kMaxMantissa exactly when m <= (kMaxMantissa - digit) / 10.
    // Testing this before multiplying keeps m within 96 bits; after an overflow, places are still
    // counted.
    if (m > (kMaxMantissa - digit) / 10) {
      overflow = true;  // keep reading: a syntax fault further on is reported first
    } else {
      m = m * 10 + digit;
    }
  }
  // "" and "-" give Empty, while "." and "-." give Syntax at the offset of the point.
  if (!seen_digit) {
    // Only a sign and a lone point can be left: the point alone is not a number.
    if (!seen_point) return unexpected(DecimalError{DecimalErrorKind::Empty});
    return unexpected(DecimalError{DecimalErrorKind::Syntax, text.size() - 1});
  }
  // Places are checked before overflow, so a 30-place number with too many digits reports
  // TooManyPlaces.
  if (places > kMaxScale) return unexpected(DecimalError{DecimalErrorKind::TooManyPlaces});
  if (overflow) return unexpected(DecimalError{DecimalErrorKind::Overflow});
  return Decimal(m, places, negative);
}

std::string Decimal::to_string() const {
  std::string digits;
  Mantissa m = mantissa_;
  // The do-while makes a zero mantissa still produce one digit.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() < scale_ + 1) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  std::string out = negative_ ? "-" : "";
  if (scale_ == 0) return out + digits;
  out.append(digits, 0, digits.size() - scale_);
  out.push_back('.');
  out.append(digits, digits.size() - scale_, std::string::npos);
  return out;
}

std::string Decimal::to_fixed(std::uint32_t places) const {
  Decimal r = round_dp(places);
  std::string out = r.to_string();
  // round_dp leaves a value with fewer places unchanged, so zeros are appended; 7 at 2 places gets
  // a point first and becomes "7.00".
  if (r.scale_ < places) {
    if (r.scale_ == 0) out.push_back('.');
    out.append(places - r.scale_, '0');
  }
  return out;
}

Decimal Decimal::round_dp(std::uint32_t places) const {
  if (scale_ <= places) return *this;
  // Dividing by at least 10 cannot make the mantissa larger, so no fit check is needed. The sign
  // is kept even when the result rounds to zero: -0.004 at 2 places gives "-0.00".
  Wide m = detail::round_half_even(Wide::from_u128(mantissa_), Wide::pow10(scale_ - places));
  return Decimal(m.low_128(), places, negative_);
}

Decimal Decimal::normalize() const {
  Mantissa m = mantissa_;
  std::uint32_t s = scale_;
  // A zero keeps its sign but drops every place, so -0.000 becomes -0.
  if (m == 0) return Decimal(0, 0, negative_);
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return Decimal(m, s, negative_);
}

double Decimal::to_f64() const {
  std::string text = to_string();
  double out = 0;
  // Parsing the full-scale text with from_chars gives the double nearest that decimal.
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

DecResult<Decimal> Decimal::add(const Decimal& other) const {
  std::uint32_t scale = std::max(scale_, other.scale_);
  Wide a = DecimalAccess::aligned(*this, scale);
  Wide b = DecimalAccess::aligned(other, scale);
  // With equal signs the magnitudes add. Otherwise the smaller magnitude is taken from the larger
  // and the larger one's sign is kept: 1.25 + -3.5 aligns to 125 and 350, giving 225 with the
  // second sign, -2.25.
  if (negative_ == other.negative_) return DecimalAccess::fit(a.add(b), scale, negative_);
  if (a >= b) return DecimalAccess::fit(a.sub(b), scale, negative_);
  return DecimalAccess::fit(b.sub(a), scale, other.negative_);
}

DecResult<Decimal> Decimal::sub(const Decimal& other) const { return add(other.negated()); }

DecResult<Decimal> Decimal::mul(const Decimal& other) const {
  Wide product = Wide::from_u128(mantissa_) * Wide::from_u128(other.mantissa_);
  // The product of two 96-bit mantissas can take up to 192 bits, and the natural scale can reach
  // 56, which fit cuts down. Example: 1.5 * 0.25 is 15 * 25 = 375 at scale 3, 0.375.
  return DecimalAccess::fit(product, scale_ + other.scale_, negative_ != other.negative_);
}

DecResult<Decimal> Decimal::div(const Decimal& other) const {
  if (other.is_zero()) return unexpected(DecimalError{DecimalErrorKind::DivisionByZero});
  const bool negative = negative_ != other.negative_;
  // value = (m1 / 10^s1) / (m2 / 10^s2); at scale 28 the mantissa is m1 * 10^(s2 + 28 - s1) / m2.
  Wide numerator = Wide::from_u128(mantissa_) * Wide::pow10(other.scale_ + kMaxScale - scale_);
  Wide denominator = Wide::from_u128(other.mantissa_);
  auto [q, rem] = Wide::divmod(numerator, denominator);
  if (rem.is_zero()) {
    // Exact: as few places as hold it, but not fewer than the dividend's places beyond the
    // divisor's (1.50 / 1 stays 1.50).
    const std::uint32_t ideal = scale_ > other.scale_ ? scale_ - other.scale_ : 0;
    std::uint32_t scale = kMaxScale;
    // Strips one trailing zero per step, down to ideal. For 1.50 / 1 the quotient starts as
    // 150·10^26 at scale 28 and stops at 150 at scale 2.
    while (scale > ideal) {
      Wide probe = q;
      // div_small divides probe in place and returns the remainder, and q takes the result only
      // when that remainder is zero.
      if (probe.div_small(10) != 0) break;
      q = probe;
      --scale;
    }
    // A quotient too large at its exact scale falls through to the rounding loop.
    if (q.fits_96()) return DecimalAccess::signed_result(q.low_128(), scale, negative);
  }
  // Inexact, or too large at its exact scale: cut the exact quotient to the most places that fit.
  // Each candidate scale rounds from the exact value, never from an earlier rounding.
  for (std::uint32_t scale = kMaxScale;; --scale) {
    // The mantissa at scale s is m1·10^(s2+s-s1) / m2; when that exponent is negative, the power
    // moves into the denominator. Example: 2/3 at scale 28 is round(2·10^28 / 3), which is
    // twenty-seven sixes and a 7.
    Wide m = detail::round_half_even(
        Wide::from_u128(mantissa_) * Wide::pow10(other.scale_ + scale > scale_ ? other.scale_ + scale - scale_ : 0),
        other.scale_ + scale >= scale_ ? denominator
                                       : denominator * Wide::pow10(scale_ - other.scale_ - scale));
    if (m.fits_96()) return DecimalAccess::signed_result(m.low_128(), scale, negative);
    if (scale == 0) return unexpected(DecimalError{DecimalErrorKind::Overflow});
  }
}

// Signs are compared first, ignoring the sign of zero. When the signs match, the magnitudes are
// compared at the larger scale and the result is reversed for negatives, so -2 < -1.5 because 20 >
// 15.
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const bool a_neg = a.negative_ && a.mantissa_ != 0;
  const bool b_neg = b.negative_ && b.mantissa_ != 0;
  if (a_neg != b_neg) return a_neg ? std::strong_ordering::less : std::strong_ordering::greater;
  std::uint32_t scale = std::max(a.scale_, b.scale_);
  auto magnitude = DecimalAccess::aligned(a, scale) <=> DecimalAccess::aligned(b, scale);
  return a_neg ? 0 <=> magnitude : magnitude;
}

}  // namespace zz::dec
