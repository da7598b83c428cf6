/*
 * Tests the Decimal type against the tables in decimal_table.inc and against fixed cases. The
 * cases cover arithmetic results and their errors, rounding, fixed-point text and normalization,
 * ordering, parsing that keeps the written scale, refusals with their kind and byte position,
 * building from mantissa and scale, and conversion to double. A generated walk over exact results
 * must also satisfy the sum, difference, product, quotient and ordering identities. Table values
 * are parsed by dec and results are compared as full-scale text, so a scale difference counts as a
 * failure.
 */
#include "platform/decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

using zz::dec::Decimal;
using zz::dec::DecimalErrorKind;

namespace {

// One arithmetic row. op is '+', '-' or '*'; any other character selects division.
struct ArithCase {
  char op;
  const char* a;
  const char* b;
  const char* expected;  // full-scale text, "overflow" or "division by zero"
};
struct RoundCase {
  const char* value;
  unsigned places;
  const char* rounded;     // round_dp
  const char* fixed;       // to_fixed
  const char* normalized;  // normalize
};
struct CompareCase {
  const char* a;
  const char* b;
  int order;
};

#include "tests/unit/platform/decimal/decimal_table.inc"

// Parses a table value. A parse failure is recorded against its text, and a default Decimal is
// returned so the rest of the row still runs.
Decimal dec(const char* text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : Decimal();
}

// Renders a result in the table's terms: the value at its full scale, or one of the two error
// words the table uses. Any other error kind gets a prefixed description that no table entry
// equals, so it fails with the cause shown.
std::string outcome(const zz::dec::DecResult<Decimal>& r) {
  if (r) return r->to_string();
  switch (r.error().kind) {
    case DecimalErrorKind::Overflow: return "overflow";
    case DecimalErrorKind::DivisionByZero: return "division by zero";
    default: return "error " + describe(r.error());
  }
}

}  // namespace

TEST(Decimal, ArithmeticMatchesPythonsDecimal) {
  for (const auto& c : kArithCases) {
    Decimal a = dec(c.a), b = dec(c.b);
    zz::dec::DecResult<Decimal> r = c.op == '+'   ? a.add(b)
                                    : c.op == '-' ? a.sub(b)
                                    : c.op == '*' ? a.mul(b)
                                                  : a.div(b);
    EXPECT_EQ(outcome(r), c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(Decimal, RoundingAndPaddingMatchPythonsDecimal) {
  for (const auto& c : kRoundCases) {
    Decimal v = dec(c.value);
    EXPECT_EQ(v.round_dp(c.places).to_string(), c.rounded) << c.value << " at " << c.places;
    EXPECT_EQ(v.to_fixed(c.places), c.fixed) << c.value << " at " << c.places;
    EXPECT_EQ(v.normalize().to_string(), c.normalized) << c.value;
  }
}

TEST(Decimal, ComparisonMatchesPythonsDecimal) {
  for (const auto& c : kCompareCases) {
    auto order = dec(c.a) <=> dec(c.b);
    // Collapses the three-way result to -1, 0 or 1, the form the compare table stores.
    int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
  }
}

TEST(Decimal, KeepsTheScaleItWasWrittenWith) {
  for (const char* text : {"1.50", "0.0811111030", "0", "-0.00", "0.0000276944", "79228162514264337593543950335",
                           "7.9228162514264337593543950335", "-3"}) {
    EXPECT_EQ(dec(text).to_string(), text);
  }
  // Parsing drops a leading plus and leading zeros and supplies a missing digit before or after
  // the point. It keeps every written fraction digit, so "+1.0" stays at scale 1.
  EXPECT_EQ(dec(".5").to_string(), "0.5");
  EXPECT_EQ(dec("2.").to_string(), "2");
  EXPECT_EQ(dec("+1.0").to_string(), "1.0");
  EXPECT_EQ(dec("0007").to_string(), "7");
  EXPECT_TRUE(dec("-0").is_sign_negative());
  // Equality compares values, so 1.50 equals 1.5 and negative zero equals zero. identical also
  // compares the scale.
  EXPECT_EQ(dec("1.50"), dec("1.5"));
  EXPECT_FALSE(dec("1.50").identical(dec("1.5")));
  EXPECT_EQ(dec("-0"), dec("0"));
}

TEST(Decimal, RefusesWhatIsNotAPlainDecimal) {
  // Only Syntax errors check the position: the index of the first byte that breaks the form. In
  // "1.5.0" that is the second point at index 3. In the 32 nines followed by x it is the x at
  // index 32, so the syntax error is reported instead of an overflow.
  struct Case { const char* text; DecimalErrorKind kind; std::size_t position; } cases[] = {
      {"", DecimalErrorKind::Empty, 0},          {"-", DecimalErrorKind::Empty, 0},
      {".", DecimalErrorKind::Syntax, 0},        {"1,50", DecimalErrorKind::Syntax, 1},
      {"1.5.0", DecimalErrorKind::Syntax, 3},    {" 1", DecimalErrorKind::Syntax, 0},
      {"1e3", DecimalErrorKind::Syntax, 1},      {"1_000", DecimalErrorKind::Syntax, 1},
      {"--1", DecimalErrorKind::Syntax, 1},      {"NaN", DecimalErrorKind::Syntax, 0},
      {"79228162514264337593543950336", DecimalErrorKind::Overflow, 0},
      {"0.00000000000000000000000000001", DecimalErrorKind::TooManyPlaces, 0},
      {"99999999999999999999999999999999x", DecimalErrorKind::Syntax, 32},
  };
  for (const auto& c : cases) {
    auto r = Decimal::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    if (c.kind == DecimalErrorKind::Syntax) {
      EXPECT_EQ(r.error().position, c.position) << c.text;
    }
  }
  EXPECT_EQ(describe(Decimal::parse("1,50").error()),
            "byte 1 is not part of a plain decimal (an optional sign, digits and at most one point)");
  EXPECT_EQ(debug_describe(Decimal::parse("").error()), "DecimalError::Empty");
}

TEST(Decimal, FromPartsChecksTheLimits) {
  // from_parts takes a mantissa, a scale and a negative flag: 276944 at scale 10 prints with four
  // zeros after the point. Scale 29 is refused, while 28 places parse above. A mantissa above
  // kMaxMantissa is also refused.
  EXPECT_EQ(Decimal::from_parts(276944, 10, false)->to_string(), "0.0000276944");
  EXPECT_EQ(Decimal::from_parts(5, 0, true)->to_string(), "-5");
  EXPECT_EQ(Decimal::from_parts(1, 29, false).error().kind, DecimalErrorKind::TooManyPlaces);
  EXPECT_EQ(Decimal::from_parts(Decimal::kMaxMantissa + 1, 0, false).error().kind, DecimalErrorKind::Overflow);
}

TEST(Decimal, ConvertsToTheNearestDouble) {
  EXPECT_EQ(dec("1371.2929").to_f64(), 1371.2929);
  EXPECT_EQ(dec("0.1").to_f64(), 0.1);
  EXPECT_EQ(dec("-2.5").to_f64(), -2.5);
  // The largest accepted mantissa at scale 0 must convert to the same double as its literal.
  EXPECT_EQ(dec("79228162514264337593543950335").to_f64(), 79228162514264337593543950335.0);
}

// Identities that hold for every pair whose results are exact: a deterministic walk over values
// of every magnitude and scale, checked without an outside oracle.
TEST(Decimal, ExactResultsSatisfyTheIdentities) {
  // A xorshift generator with a fixed seed, so every run walks the same values.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto random_decimal = [&] {
    // The mantissa is drawn below 2 raised to a power from 1 to 50, so every magnitude up to 50
    // bits is tried. The scale runs from 0 to 11, and about one value in three is negative.
    zz::dec::Mantissa m = next() % (std::uint64_t{1} << (next() % 50 + 1));
    auto d = Decimal::from_parts(m, static_cast<std::uint32_t>(next() % 12), next() % 3 == 0);
    return *d;
  };
  for (int i = 0; i < 20000; ++i) {
    Decimal a = random_decimal(), b = random_decimal();
    auto sum = a.add(b);
    ASSERT_TRUE(sum);  // 50-bit mantissas at 11 places never need rounding
    // Addition must commute, subtracting b must give back a, and the sum takes the larger of the
    // two scales.
    EXPECT_EQ(*sum, *b.add(a));
    EXPECT_EQ(*sum->sub(b), a) << a.to_string() << " + " << b.to_string();
    EXPECT_EQ(sum->scale(), std::max(a.scale(), b.scale()));
    auto product = a.mul(b);
    // A product is divided back only when b is nonzero and the product's scale equals the sum of
    // the operand scales, so it was not rounded.
    if (product && product->scale() == a.scale() + b.scale() && !b.is_zero()) {
      auto back = product->div(b);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, a) << a.to_string() << " * " << b.to_string();
    }
    // Ordering must agree with the sign of the difference.
    EXPECT_EQ((a <=> b), (a.sub(b)->is_zero() ? std::strong_ordering::equal
                          : a.sub(b)->is_sign_negative() ? std::strong_ordering::less
                                                        : std::strong_ordering::greater));
  }
}
