/*
 * Checks the JSON writer from the output side. Members and array items are joined by commas with
 * no spaces, and strings escape quotes, backslashes and bytes below 0x20. Invalid UTF-8 turns into
 * U+FFFD. The last test writes a string holding every ASCII byte plus a four-byte character, then
 * reads it back through the typed reader to show the round trip keeps it exact.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include "platform/json/typed.hpp"

using zz::json::Writer;

TEST(Writer, CompactWithCommasOnlyBetweenMembers) {
  Writer w;
  w.begin_object()
      .key("a").string("x")
      .key("list").begin_array().string("1").begin_object().end_object().number(7).end_array()
      .key("empty").begin_object().end_object()
      .key("flag").boolean(false)
      .key("n").number(18446744073709551615ULL)
      .end_object();
  EXPECT_EQ(w.text(), R"({"a":"x","list":["1",{},7],"empty":{},"flag":false,"n":18446744073709551615})");
}

TEST(Writer, StringEscapes) {
  std::string out;
  zz::json::append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\0", 17));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000\"");
}

TEST(Writer, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  zz::json::append_string(out, "a\xFF" "b\xC3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

namespace {
struct Echo {
  std::string s;
};
}  // namespace
template <>
struct zz::json::RecordShape<Echo> {
  static constexpr std::string_view name = "Echo";
  static constexpr auto members = std::make_tuple(member("s", &Echo::s));
};

TEST(Writer, WhatIsWrittenReadsBack) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += "\xF0\x9F\x98\x80";
  Writer w;
  w.begin_object().key("s").string(text).end_object();
  auto back = zz::json::read_document<Echo>(w.text());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->s, text);
}
