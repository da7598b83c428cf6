/*
 * Checks the text formatting helpers: quote for display with escapes, plain_float and debug_float
 * for two styles of number, and cat, which joins values into one string.
 */
#include "platform/codec/text.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zz::codec;

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case { std::string in, out; } cases[] = {
      {"us-east-1", "\"us-east-1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("n\0x", 3), "\"n\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\x{ff}\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Floats, PlainIsShortestWithoutExponent) {
  // plain_float writes the shortest digits with no exponent, so 1e20 prints all 21 digits and 1e-5
  // prints 0.00001.
  struct Case { double in; const char* out; } cases[] = {
      {300, "300"}, {1.5, "1.5"}, {0.25, "0.25"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e-5, "0.00001"}, {-1, "-1"}, {0, "0"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"}, {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_float(c.in), c.out) << c.out;
}

TEST(Floats, DebugAlwaysShowsPointOrExponent) {
  // debug_float adds .0 to whole numbers. 1e16 and 1e-5 switch to an exponent, while
  // 9999999999999998 and 0.0001 stay positional. The sign of -0.0 is kept.
  struct Case { double in; const char* out; } cases[] = {
      {-1, "-1.0"}, {0.5, "0.5"}, {1e20, "1e20"}, {1e-5, "1e-5"}, {1.5e-7, "1.5e-7"},
      {1e16, "1e16"}, {9999999999999998, "9999999999999998.0"}, {0.0001, "0.0001"},
      {1.8446744073709552e19, "1.8446744073709552e19"}, {0, "0.0"}, {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "NaN"}, {300, "300.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_float(c.in), c.out) << c.out;
}

TEST(Cat, JoinsDisplayForms) {
  // The largest uint64 must print in full, with no sign and no truncation.
  EXPECT_EQ(cat("a", 1, '-', std::uint64_t{18446744073709551615ull}, std::string("z")),
            "a1-18446744073709551615z");
}
