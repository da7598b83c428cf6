/*
 * Tests the cost module's exact types: Duration held as whole seconds and nanoseconds with a
 * measured or projected tag, and the display rules for dollar amounts and quantities. It also
 * covers turning a double into an exact Decimal, and the text, JSON and repr forms of an Amount,
 * which holds either an estimated dollar figure or an unpriced reason.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "components/domain/cost/money.hpp"
#include "components/domain/cost/report_json.hpp"
#include "components/domain/cost/repr.hpp"

using namespace zz;
using namespace zz::cost;

namespace {
// Test inputs are valid decimals, so the parse result is dereferenced unchecked.
Decimal num(const char* text) { return *Decimal::parse(text); }
}  // namespace

TEST(CostDuration, TextAndExactSeconds) {
  EXPECT_EQ(duration_text(Duration::projected({3600, 0})), "3600s (projected)");
  EXPECT_EQ(duration_text(Duration::measured({1, 500000000})), "1.5s (measured)");
  EXPECT_EQ(duration_text(Duration::measured({0, 0})), "0s (measured)");
  EXPECT_EQ(Duration::measured({0, 1}).seconds().to_string(), "0.000000001");
  // Seconds are exact: the largest span reads back with all nine nanosecond digits.
  EXPECT_EQ(Duration::measured({UINT64_MAX, 999999999}).seconds().to_string(), "18446744073709551615.999999999");
  EXPECT_EQ(Duration::measured({2, 250000000}).seconds_f64(), 2.25);
  EXPECT_TRUE(Duration::measured({1, 0}).is_measured());
  EXPECT_FALSE(Duration::projected({1, 0}).is_measured());
}

TEST(CostDuration, FloatSecondsUseTheCostRefusal) {
  auto d = Duration::projected_secs(1.5);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Duration::projected({1, 500000000}));
  EXPECT_EQ(Duration::measured_secs(-0.0)->span, (TimeSpan{0, 0}));
  // Negative values, NaN, infinity and 2^64 itself are refused, while -0.0 is accepted as zero.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
    auto r = Duration::measured_secs(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_TRUE(r.error().message.ends_with(
        " seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
        "silently produce a credit on the report"))
        << r.error().message;
  }
  // The refusal prints the value with a decimal place, so -1.0 shows as -1.0 rather than -1.
  EXPECT_TRUE(Duration::projected_secs(-1.0).error().message.starts_with("-1.0 seconds"));
}

TEST(Money, DisplayAmountRoundsHalfToEvenAndPads) {
  // Below one dollar an amount gets six places, and from one dollar up it gets two, chosen on the
  // size before rounding: 0.99999951 rounds to 1.000000 and -0.5 keeps six. Ties go to the even
  // digit: 1.125 gives 1.12, 1.135 gives 1.14 and -1.005 gives -1.00.
  struct Case { const char* in; const char* out; } cases[] = {
      {"1.125", "1.12"},       {"1.135", "1.14"},         {"0.0000005", "0.000000"}, {"0.0000015", "0.000002"},
      {"12.3", "12.30"},       {"0.5", "0.500000"},       {"0", "0.000000"},         {"1", "1.00"},
      {"0.99999951", "1.000000"}, {"1234.5", "1234.50"}, {"0.00012345", "0.000123"}, {"0.1261000800", "0.126100"},
      {"-0.5", "-0.500000"},   {"-1.005", "-1.00"},       {"79228162514264337593543950335", "79228162514264337593543950335.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_amount(num(c.in)), c.out) << c.in;
}

TEST(Money, DisplayQuantityRoundsThenStripsZeros) {
  // Quantities round to six places and then drop trailing zeros and a bare point: 1.50 gives 1.5,
  // and 0.0000005 rounds to even and gives 0.
  struct Case { const char* in; const char* out; } cases[] = {
      {"3600.000000", "3600"}, {"0.0081111103", "0.008111"}, {"1.50", "1.5"},
      {"0.0000005", "0"},      {"0.0000015", "0.000002"},    {"7200", "7200"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_quantity(num(c.in)), c.out) << c.in;
}

TEST(Money, FloatQuantitiesBecomeWhatTheCallerWrote) {
  // Each double becomes the decimal the caller wrote, so 0.1 gives 0.1 rather than its full binary
  // expansion, and -0.0 gives an unsigned 0.
  struct Case { double in; const char* out; } cases[] = {
      {0.1, "0.1"}, {2.0, "2"}, {0.0, "0"}, {-0.0, "0"}, {1e20, "100000000000000000000"}, {0.25, "0.25"},
      {1e-28, "0.0000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto r = decimal_from_f64(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->to_string(), c.out);
    EXPECT_FALSE(r->is_sign_negative());
  }
}

TEST(Money, FloatQuantityRefusals) {
  const std::string bad_tail =
      " GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one would "
      "render as a credit on the report";
  const std::string exact_tail =
      " GB cannot be represented exactly in decimal, and money arithmetic here is decimal end to end so that a "
      "figure can be reconciled against the rate table";
  // Sign and finiteness refusals carry no source and print the value in full, even -5e-324 as a
  // long decimal. Values that cannot be held exactly, such as 1e300, 5e-324 or 1e-29, carry the
  // conversion failure as a source, while 1e-28 above is accepted.
  struct Case { double in; std::string message; bool has_source; } cases[] = {
      {-0.5, "-0.5" + bad_tail, false},
      {-1, "-1" + bad_tail, false},
      {std::nan(""), "NaN" + bad_tail, false},
      {std::numeric_limits<double>::infinity(), "inf" + bad_tail, false},
      {-5e-324, "-0.000" + std::string(320, '0') + "5" + bad_tail, false},
      {1e300, "1" + std::string(300, '0') + exact_tail, true},
      {5e-324, "0." + std::string(323, '0') + "5" + exact_tail, true},
      {1e-29, "0.00000000000000000000000000001" + exact_tail, true},
  };
  for (const auto& c : cases) {
    auto r = decimal_from_f64(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().source != nullptr, c.has_source);
  }
}

TEST(Money, AmountTextsJsonAndReprs) {
  const Amount usd = EstimatedUsd(num("0.1261000800"));
  const Amount none = Unpriced{"no rate"};
  EXPECT_EQ(amount_text(usd), "~$0.126100 (estimated)");
  EXPECT_EQ(amount_text(none), "unpriced — no rate");
  EXPECT_STREQ(usd.kind(), "estimated-usd");
  EXPECT_STREQ(none.kind(), "unpriced");
  // Each accessor returns null when the Amount holds the other kind.
  EXPECT_EQ(usd.unpriced(), nullptr);
  EXPECT_EQ(none.usd(), nullptr);
  EXPECT_EQ(amount_to_json(usd), R"({"kind":"estimated-usd","usd":"0.1261000800"})");
  EXPECT_EQ(amount_to_json(none), R"({"kind":"unpriced","reason":"no rate"})");
  EXPECT_EQ(amount_repr(none), R"(Amount(kind="unpriced"))");
  EXPECT_EQ(estimated_usd_repr(*usd.usd()), R"(EstimatedUsd(amount="0.1261000800"))");
  EXPECT_EQ(unpriced_repr(Unpriced{"say \"no\""}), R"(Unpriced(reason="say \"no\""))");
  EXPECT_EQ(duration_repr(Duration::projected({3600, 0})), R"(Duration(seconds=3600, provenance="projected"))");
  EXPECT_EQ(duration_repr(Duration::measured({1, 500000000})), R"(Duration(seconds=1.5, provenance="measured"))");
}
