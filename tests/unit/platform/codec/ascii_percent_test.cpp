/*
 * Checks the ASCII helpers and percent coding. Trimming removes only ASCII whitespace, and
 * lowercasing folds only ASCII letters. Encoding writes each byte outside the unreserved set as
 * upper-case %XX, with an optional kept slash, and decoding leaves malformed escapes as they are.
 */
#include "platform/codec/ascii.hpp"
#include "platform/codec/percent.hpp"

#include <gtest/gtest.h>

namespace zz::codec {
namespace {

TEST(TrimBlanks, RemovesEveryAsciiSpaceAtBothEndsAndKeepsInnerOnes) {
  EXPECT_EQ(trim_blanks(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  // The UTF-8 no-break space bytes C2 A0 stay in place at both ends.
  EXPECT_EQ(trim_blanks("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII space
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) { EXPECT_EQ(ascii_lower("X-Amz-Date \xC3\x89"), "x-amz-date \xC3\x89"); }

TEST(PercentEncode, KeepsUnreservedAndWritesEveryOtherByteInUpperHex) {
  struct Case {
    std::string_view in;
    bool keep_slash;
    std::string_view out;
  };
  // The second field chooses whether / passes through unescaped.
  for (const Case& c : {Case{"AZaz09-._~", false, "AZaz09-._~"}, Case{"a b/c", false, "a%20b%2Fc"},
                        Case{"a b/c", true, "a%20b/c"}, Case{"%+=&?#", false, "%25%2B%3D%26%3F%23"},
                        Case{"\xC3\xA9\xFF", false, "%C3%A9%FF"}, Case{"", false, ""}}) {
    EXPECT_EQ(percent_encode(c.in, c.keep_slash), c.out) << c.in;
  }
}

TEST(PercentDecode, DecodesHexPairsAndKeepsStrayPercents) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // A % not followed by two hex digits is copied as is, including a pair cut short at the end.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Control, high and slash bytes survive a round trip through the default encoding.
  EXPECT_EQ(percent_decode(percent_encode("\x01 \xFF/")), "\x01 \xFF/");
}

}  // namespace
}  // namespace zz::codec
