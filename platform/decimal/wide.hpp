// A fixed-width unsigned integer wide enough for every intermediate value of the decimal
// arithmetic: a 96-bit mantissa times 10^56 (a quotient's numerator) needs 283 bits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace zz::dec::detail {

class Wide {
 public:
  static constexpr int kLimbs = 12;  // 384 bits, little-endian 32-bit limbs

  constexpr Wide() = default;
  static Wide from_u128(unsigned __int128 v);
  static const Wide& pow10(unsigned exponent);  // exponent up to 84

  bool is_zero() const;
  bool is_odd() const { return (limbs_[0] & 1) != 0; }
  bool fits_96() const;
  unsigned __int128 low_128() const;

  Wide& mul_small(std::uint32_t factor);
  // Divides in place and returns the remainder.
  std::uint32_t div_small(std::uint32_t divisor);
  Wide& add(const Wide& other);
  Wide& sub(const Wide& other);  // requires *this >= other

  friend Wide operator*(const Wide& a, const Wide& b);
  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b);
  friend bool operator==(const Wide& a, const Wide& b) = default;

  struct DivMod;
  static DivMod divmod(const Wide& numerator, const Wide& denominator);

 private:
  int bit_length() const;
  bool bit(int index) const { return (limbs_[index / 32] >> (index % 32)) & 1; }
  void shift_left_one();

  std::array<std::uint32_t, kLimbs> limbs_{};
};

struct Wide::DivMod {
  Wide quotient;
  Wide remainder;
};

// numerator / denominator rounded to the nearest integer, ties to even.
Wide round_half_even(const Wide& numerator, const Wide& denominator);

}  // namespace zz::dec::detail
