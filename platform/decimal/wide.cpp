/*
 * Arithmetic on 384-bit unsigned integers stored as twelve little-endian 32-bit limbs. Callers
 * build values with from_u128 or the cached powers of ten, combine them with the in-place add, sub
 * and mul_small or with operator*, and read results back with low_128 once fits_96 holds. divmod
 * does exact division bit by bit, and round_half_even builds on it to round a quotient to the
 * nearest integer. add, sub, mul_small and operator* assert rather than wrap when a carry or
 * borrow would leave the top limb.
 */
#include "platform/decimal/wide.hpp"

#include <cassert>
#include <vector>

namespace zz::dec::detail {

// Fills only limbs 0 to 3; the higher limbs stay zero from the default member initializer.
Wide Wide::from_u128(unsigned __int128 v) {
  Wide w;
  for (int i = 0; i < 4; ++i) {
    w.limbs_[i] = static_cast<std::uint32_t>(v);
    v >>= 32;
  }
  return w;
}

const Wide& Wide::pow10(unsigned exponent) {
  // Built once on first call: entry k is 10^k for k from 0 to 84, each made from the previous one
  // by mul_small(10).
  static const std::vector<Wide> table = [] {
    std::vector<Wide> t;
    Wide p = from_u128(1);
    for (int i = 0; i <= 84; ++i) {
      t.push_back(p);
      p.mul_small(10);
    }
    return t;
  }();
  assert(exponent < table.size());
  return table[exponent];
}

bool Wide::is_zero() const {
  for (auto l : limbs_) {
    if (l != 0) return false;
  }
  return true;
}

bool Wide::fits_96() const {
  // Limbs 0 to 2 hold the low 96 bits, so the value fits when every limb from 3 up is zero.
  for (int i = 3; i < kLimbs; ++i) {
    if (limbs_[i] != 0) return false;
  }
  return true;
}

unsigned __int128 Wide::low_128() const {
  unsigned __int128 v = 0;
  // Takes the most significant of the four low limbs first, so limbs_[0] ends up in the lowest 32
  // bits.
  for (int i = 3; i >= 0; --i) v = (v << 32) | limbs_[i];
  return v;
}

Wide& Wide::mul_small(std::uint32_t factor) {
  std::uint64_t carry = 0;
  for (auto& l : limbs_) {
    std::uint64_t t = static_cast<std::uint64_t>(l) * factor + carry;
    l = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  assert(carry == 0);
  return *this;
}

std::uint32_t Wide::div_small(std::uint32_t divisor) {
  std::uint64_t rem = 0;
  for (int i = kLimbs - 1; i >= 0; --i) {
    // The remainder is below the divisor, so cur / divisor always fits in 32 bits.
    std::uint64_t cur = (rem << 32) | limbs_[i];
    limbs_[i] = static_cast<std::uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  return static_cast<std::uint32_t>(rem);
}

Wide& Wide::add(const Wide& other) {
  std::uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    std::uint64_t t = static_cast<std::uint64_t>(limbs_[i]) + other.limbs_[i] + carry;
    limbs_[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  assert(carry == 0);
  return *this;
}

Wide& Wide::sub(const Wide& other) {
  std::int64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    std::int64_t t = static_cast<std::int64_t>(limbs_[i]) - other.limbs_[i] - borrow;
    // E.g. 0 - 1 gives t = -1, so borrow becomes 1 and the limb becomes 0xFFFFFFFF.
    borrow = t < 0 ? 1 : 0;
    limbs_[i] = static_cast<std::uint32_t>(t + (borrow << 32));
  }
  assert(borrow == 0);
  return *this;
}

Wide operator*(const Wide& a, const Wide& b) {
  Wide out;
  for (int i = 0; i < Wide::kLimbs; ++i) {
    if (a.limbs_[i] == 0) continue;
    std::uint64_t carry = 0;
    // Only products that land below limb 12 are accumulated; the carry out of the top limb is
    // asserted to be zero.
    for (int j = 0; i + j < Wide::kLimbs; ++j) {
      std::uint64_t t = static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + out.limbs_[i + j] + carry;
      out.limbs_[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    assert(carry == 0);
  }
  return out;
}

std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
  for (int i = Wide::kLimbs - 1; i >= 0; --i) {
    if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
  }
  return std::strong_ordering::equal;
}

int Wide::bit_length() const {
  for (int i = kLimbs - 1; i >= 0; --i) {
    // E.g. limbs_[1] = 5 with all higher limbs zero gives 32 + 3 = 35.
    if (limbs_[i] != 0) return i * 32 + (32 - __builtin_clz(limbs_[i]));
  }
  return 0;
}

void Wide::shift_left_one() {
  std::uint32_t carry = 0;
  for (auto& l : limbs_) {
    std::uint32_t next = l >> 31;
    l = (l << 1) | carry;
    carry = next;
  }
}

Wide::DivMod Wide::divmod(const Wide& numerator, const Wide& denominator) {
  assert(!denominator.is_zero());
  DivMod r;
  // Plain binary long division: the numbers are short and this runs only where money is computed.
  for (int i = numerator.bit_length() - 1; i >= 0; --i) {
    r.remainder.shift_left_one();
    if (numerator.bit(i)) r.remainder.limbs_[0] |= 1;
    // The remainder was below the denominator before the shift, so it is now below twice the
    // denominator and one subtraction suffices.
    if (r.remainder >= denominator) {
      r.remainder.sub(denominator);
      r.quotient.limbs_[i / 32] |= 1u << (i % 32);
    }
  }
  return r;
}

Wide round_half_even(const Wide& numerator, const Wide& denominator) {
  auto [q, rem] = Wide::divmod(numerator, denominator);
  Wide twice = rem;
  twice.add(rem);
  auto c = twice <=> denominator;
  // Rounds up when twice the remainder exceeds the denominator, or equals it with an odd quotient:
  // 7/2 gives 3 rem 1 and rounds to 4, while 5/2 gives 2 rem 1 and stays 2.
  if (c > 0 || (c == 0 && q.is_odd())) q.add(Wide::from_u128(1));
  return q;
}

}  // namespace zz::dec::detail
