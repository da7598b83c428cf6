#include "platform/json/utf8.hpp"

#include <gtest/gtest.h>

using zz::json::utf8_char_count;
using zz::json::utf8_lossy_prefix;
using zz::json::utf8_prefix;
using zz::json::utf8_sequence_length;
using zz::json::utf8_tail;

TEST(Utf8, SequenceLengths) {
  EXPECT_EQ(utf8_sequence_length("a", 0), 1u);
  EXPECT_EQ(utf8_sequence_length("\xC3\xA9", 0), 2u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC", 0), 3u);
  EXPECT_EQ(utf8_sequence_length("\xF4\x8F\xBF\xBF", 0), 4u);
  for (std::string_view bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xF5\x80\x80\x80", "\xC3", "\xE2\x82"}) {
    EXPECT_EQ(utf8_sequence_length(bad, 0), 0u);
  }
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
  // A truncated three-byte sequence is one replacement; a stray continuation byte is one each.
  EXPECT_EQ(utf8_lossy_prefix("a\xE2\x82" "b\x80\x80", 100), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy_prefix("\xF0\x9F\x98\x80xyz", 2), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(utf8_lossy_prefix("", 5), "");
}

TEST(Utf8Cut, CountsAndCutsByCharactersNeverInsideOne) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a, e acute, euro, emoji, z
  EXPECT_EQ(utf8_char_count(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix(text, 9), text);
  EXPECT_EQ(utf8_tail(text, 5), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(utf8_tail(text, 4), "z");  // a tail starting inside the emoji starts after it
  EXPECT_EQ(utf8_tail(text, 100), text);
}
