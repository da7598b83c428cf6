/*
 * Tests read_document, which parses JSON text into a C++ struct described by a RecordShape
 * specialization. The shape gives the name used in messages and a tuple binding each key to a
 * member; the tuple's order also fixes the positional array form. The tests cover every member
 * type, absent and null optionals, skipped unknown keys, escapes and UTF-8 checking, and strings
 * viewed in place. They also cover numeric ranges, the error text with line and column for each
 * refusal, the nesting limit, and members that keep a default when absent.
 */
#include "platform/json/typed.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Neither member is optional, so a policy object missing either one is refused.
struct Policy {
  std::uint32_t idle = 0;
  bool resume = false;
};

// Only id is required. Each optional member stays empty when its key is absent or null.
struct Machine {
  std::string id;
  std::optional<std::uint64_t> size;
  std::optional<Policy> policy;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> at;
  std::optional<std::map<std::string, std::string>> env;
};

// One required string member, read into a copy with escapes decoded.
struct Single {
  std::string only;
};

// The same member as a StringInPlace. Its written view points into the input, and its unescaped
// copy is filled only when the text holds an escape.
struct InPlace {
  zz::json::StringInPlace only;
};

}  // namespace

// The name appears in messages as "struct Policy", and the member order is the order of the
// positional form.
template <>
struct zz::json::RecordShape<Policy> {
  static constexpr std::string_view name = "Policy";
  static constexpr auto members =
      std::make_tuple(member("idle", &Policy::idle), member("resume", &Policy::resume));
};

// Six members, so the positional form must be an array of exactly six elements.
template <>
struct zz::json::RecordShape<Machine> {
  static constexpr std::string_view name = "Machine";
  static constexpr auto members = std::make_tuple(
      member("id", &Machine::id), member("size", &Machine::size), member("policy", &Machine::policy),
      member("tags", &Machine::tags), member("at", &Machine::at), member("env", &Machine::env));
};

template <>
struct zz::json::RecordShape<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto members = std::make_tuple(member("only", &Single::only));
};

template <>
struct zz::json::RecordShape<InPlace> {
  static constexpr std::string_view name = "InPlace";
  static constexpr auto members = std::make_tuple(member("only", &InPlace::only));
};

using zz::json::read_document;

namespace {

// Reads a Machine and returns "<read>" on success, or else the full error text with its position.
std::string failure(std::string_view text) {
  auto r = read_document<Machine>(text);
  return r ? std::string("<read>") : r.error().text();
}

}  // namespace

TEST(TypedReader, ReadsEveryMemberType) {
  // The policy keys come out of order, size is the largest u64, and env repeats B.
  auto r = read_document<Machine>(
      R"({"id":"m-1","size":18446744073709551615,"policy":{"resume":true,"idle":600},)"
      R"("tags":["a","b"],"at":1.5e3,"env":{"B":"2","A":"1","B":"3"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "m-1");
  EXPECT_EQ(r->size, 18446744073709551615ULL);
  ASSERT_TRUE(r->policy);
  EXPECT_EQ(r->policy->idle, 600u);
  EXPECT_TRUE(r->policy->resume);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->at, 1500.0);
  // A string map keeps the last value of a repeated key, in key order.
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
}

TEST(TypedReader, AbsentAndNullOptionalsAreNone) {
  // Null on an optional acts like leaving it out. id must still be present because it is required.
  auto r = read_document<Machine>(R"({"id":"x","size":null,"policy":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->size);
  EXPECT_FALSE(r->policy);
  EXPECT_FALSE(r->at);
  EXPECT_FALSE(r->env);
}

TEST(TypedReader, UnknownMembersAreSkippedWhateverTheirValue) {
  // Unknown keys are skipped with their whole value, including nested containers, escapes, numbers
  // and a repeat of the same unknown key.
  auto r = read_document<Machine>(
      R"({"x":{"deep":[1,{"a":null}],"s":"\u00e9"},"id":"k","x":true,"y":-1.5e-3})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "k");
}

TEST(TypedReader, EscapesAndUnicodeDecode) {
  auto r = read_document<Single>(R"({"only":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->only, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
  // Escapes in a key are decoded before the key is matched to a member.
  auto key = read_document<Single>(R"({"\u006fnly":"k"})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->only, "k");
}

// Long plain runs are scanned a word at a time: whatever breaks a run is still seen wherever it
// falls, and a string read in place views the text exactly when it holds no escape.
TEST(TypedReader, LongStringsKeepEveryRuleAndAreReadInPlaceWithoutEscapes) {
  // A piece to place inside a long plain run, the decoded value it must yield, and the start of
  // the message when the piece is refused.
  struct Case {
    std::string_view piece;
    std::string_view value;  // empty: refused
    std::string_view error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"\\n", "\n", ""},
      {"\\u00e9", "\xC3\xA9", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"\t", "", "control character in a string at line 1 column "},
      {"\x7f", "\x7f", ""},
      {"\xFF", "", "invalid UTF-8 in a string at line 1 column "},
      {"\\\"", "\"", ""},
  };
  // The head length moves the piece to different offsets within the run, and the 29-character tail
  // keeps a long plain run after it.
  for (std::size_t before : {0, 5, 8, 13, 64}) {
    for (const auto& c : cases) {
      const std::string head(before, 'a');
      const std::string tail(29, 'z');
      // The opening {"only":" is 9 bytes, so the piece starts at byte 9 + before, which is column
      // before + 10. With before 5, a refused tab is reported at column 15.
      const std::string text = "{\"only\":\"" + head + std::string(c.piece) + tail + "\"}";
      const std::string want = head + std::string(c.value) + tail;
      auto copied = read_document<Single>(text);
      auto viewed = read_document<InPlace>(text);
      if (!c.error.empty()) {
        ASSERT_FALSE(copied) << text;
        EXPECT_EQ(copied.error().text(), std::string(c.error) + std::to_string(before + 10)) << text;
        EXPECT_FALSE(viewed) << text;
        continue;
      }
      ASSERT_TRUE(copied) << text << ": " << copied.error().text();
      EXPECT_EQ(copied->only, want);
      ASSERT_TRUE(viewed) << text;
      EXPECT_EQ(viewed->only.text(), want);
      // A piece with a backslash must force a decoded copy. Without one, the view must start
      // exactly at byte 9 of the input.
      const bool escaped = c.piece.find('\\') != std::string_view::npos;
      EXPECT_EQ(viewed->only.unescaped.has_value(), escaped) << text;
      if (!escaped) {
        EXPECT_EQ(viewed->only.written.data(), text.data() + 9) << text;
      }
    }
  }
}

TEST(TypedReader, EpochSecondsTakeAnyNumber) {
  // An epoch value accepts integers, negatives and fractions. 1e-400 underflows to zero, and -0
  // compares equal to 0.0.
  const std::pair<const char*, double> cases[] = {
      {R"({"id":"","at":1700000000})", 1700000000.0}, {R"({"id":"","at":-5})", -5.0},
      {R"({"id":"","at":0.25})", 0.25},               {R"({"id":"","at":1e-400})", 0.0},
      {R"({"id":"","at":-0})", 0.0},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_document<Machine>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->at, want) << text;
  }
}

TEST(TypedReader, PositionalForm) {
  // The positional form gives members in shape order: id, size, then policy as its own two-element
  // array, and nulls for the remaining three optionals.
  auto r = read_document<Machine>(R"(["m",7,[60,false],null,null,null])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "m");
  EXPECT_EQ(r->size, 7u);
  ASSERT_TRUE(r->policy);
  EXPECT_EQ(r->policy->idle, 60u);
  EXPECT_FALSE(r->tags);
}

struct FailureCase {
  const char* text;
  const char* error;
};

TEST(TypedReader, RefusalsNameTheCauseAndPosition) {
  // Each message names the problem and the line and column where reading stopped. For a scalar of
  // the wrong type this is its last character, as with column 10 for the e of true in {"id":true}.
  // Numbers are echoed in a normalized form, so 2e0 shows as 2.0. Integral floats are still
  // refused for integer members.
  const FailureCase cases[] = {
      // Shape of the record.
      {R"({"size":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","policy":{}})", "missing field `idle` at line 1 column 21"},
      {R"({"id":"a","policy":{"idle":1}})", "missing field `resume` at line 1 column 29"},
      {"{\n  \"id\": \"a\",\n  \"policy\": {\"idle\": 1}\n}",
       "missing field `resume` at line 3 column 23"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":-1})", "invalid type: integer `-1`, expected a string at line 1 column 8"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {R"({"id":[]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"id":{}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct Machine at line 1 column 3"},
      {R"({"id":"a","policy":{"idle":1,"resume":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 44"},
      {R"({"id":"a","policy":{"idle":3600.0,"resume":true}})",
       "invalid type: floating point `3600.0`, expected u32 at line 1 column 33"},
      {R"({"id":"a","policy":{"idle":2e0,"resume":true}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 30"},
      {R"({"id":"a","policy":{"idle":4294967296,"resume":true}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"id":"a","policy":{"idle":-1,"resume":true}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"id":"a","size":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 37"},
      {R"({"id":"a","at":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 18"},
      {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"id":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"id":"a","env":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"id":"a","env":[]})", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"id":"a","policy":7})", "invalid type: integer `7`, expected struct Policy at line 1 column 20"},
      // Positional form.
      {R"(["m",1])", "invalid length 2, expected struct Machine with 6 elements at line 1 column 7"},
      {R"(["m",1,[5,true,9],null,null,null])",
       "invalid length 3, expected struct Policy with 2 elements at line 1 column 17"},
      {R"(["m",null,null,null,null,null,{},3])",
       "invalid length 8, expected struct Machine with 6 elements at line 1 column 35"},
      // Syntax and trailing data.
      {"", "end of input while parsing a value at line 1 column 0"},
      {"   \n", "end of input while parsing a value at line 2 column 0"},
      {R"({"id":"a"} {})", "trailing characters at line 1 column 12"},
      {R"({"id":"a"}x)", "trailing characters at line 1 column 11"},
      {R"({"id":"a"})"
       "\n{\"id\":\"b\"}",
       "trailing characters at line 2 column 1"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":"a","tags":["x",]})", "trailing comma at line 1 column 23"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "b":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a","tags":["x" "y"]})", "expected `,` or `]` at line 1 column 23"},
      {R"({id:"a"})", "key must be a string at line 1 column 2"},
      {R"({"id":"a)", "end of input while parsing a string at line 1 column 8"},
      {R"({"id":"a")", "end of input while parsing an object at line 1 column 9"},
      {R"({"id":"a","tags":["x")", "end of input while parsing a list at line 1 column 21"},
      {R"({"id":"a","x":tru})", "invalid literal at line 1 column 18"},
      {R"({"id":"a","x":01})", "invalid number at line 1 column 16"},
      {R"({"id":"a","x":1.})", "invalid number at line 1 column 17"},
      {R"({"id":"a","x":-})", "invalid number at line 1 column 16"},
      {R"({"id":"a","x":.5})", "expected a value at line 1 column 15"},
      {R"({"id":"a","x":1e999})", "number out of range at line 1 column 19"},
      {R"({"id":"a\x"})", "invalid escape at line 1 column 10"},
      {R"({"id":"\u12g4"})", "invalid escape at line 1 column 12"},
      {R"({"id":"\ud800"})", "unpaired surrogate in a \\u escape at line 1 column 13"},
      {R"({"id":"\udc00"})", "unpaired surrogate in a \\u escape at line 1 column 13"},
      {R"({"id":"\ud800\u0041"})", "unpaired surrogate in a \\u escape at line 1 column 19"},
      {"{\"id\":\"a\tb\"}", "control character in a string at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(TypedReader, InvalidUtf8IsRefusedEvenInSkippedValues) {
  // Invalid UTF-8 is refused wherever a string appears, including inside an unknown member's array
  // and in a key. The column is that of the first bad byte: 9 for the byte after "a" in the first
  // case.
  const FailureCase cases[] = {
      {"{\"id\":\"a\xFF\"}", "invalid UTF-8 in a string at line 1 column 9"},
      {"{\"id\":\"\xC3\"}", "invalid UTF-8 in a string at line 1 column 8"},
      {"{\"id\":\"\xED\xA0\x80\"}", "invalid UTF-8 in a string at line 1 column 8"},  // surrogate
      {"{\"id\":\"\xC0\xAF\"}", "invalid UTF-8 in a string at line 1 column 8"},      // overlong
      {"{\"id\":\"a\",\"other\":[\"\xF5\x80\x80\x80\"]}", "invalid UTF-8 in a string at line 1 column 21"},
      {"{\"id\":\"a\",\"\xFF\":1}", "invalid UTF-8 in a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(TypedReader, NestingLimitCountsEveryLevel) {
  // 127 levels of arrays under an unknown key pass; 128 are refused, skipped or not.
  auto nested = [](int levels) {
    return std::string(R"({"id":"a","x":)") + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(read_document<Machine>(nested(127)));
  auto r = read_document<Machine>(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "nesting limit exceeded");
  // The 14-byte prefix plus 127 brackets puts the refused 128th level at column 141.
  EXPECT_EQ(r.error().column, 14u + 127u);
  // A deep document must not exhaust the stack either.
  std::string deep(100000, '[');
  // 100000 unclosed brackets must be refused without running out of stack.
  EXPECT_FALSE(read_document<Machine>(deep));
}

TEST(TypedReader, TrailingBlanksAreAccepted) {
  // Space, tab, CR and LF may follow the document. A form feed is not JSON whitespace and counts
  // as trailing data.
  EXPECT_TRUE(read_document<Single>("{\"only\":\"x\"} \t\r\n\n "));
  EXPECT_FALSE(read_document<Single>("{\"only\":\"x\"}\f"));
}

TEST(TypedReader, SingleMemberRecordNamesOneElement) {
  auto r = read_document<Single>("[]");
  ASSERT_FALSE(r);
  // The length message uses the singular for a one-member record.
  EXPECT_EQ(r.error().text(), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(TypedReader, LaterMemberErrorsWinOverLaterSyntaxErrors) {
  // The first failure met while reading is the one reported.
  EXPECT_EQ(failure(R"({"id":5,"x":tru})"), "invalid type: integer `5`, expected a string at line 1 column 7");
}

namespace {

// code is required. count and names keep these initial values when absent, because their shape
// entries use member_or_default.
struct Counted {
  std::int32_t code = 0;
  std::uint64_t count = 7;
  std::vector<std::string> names{"preset"};
};

}  // namespace

template <>
struct zz::json::RecordShape<Counted> {
  static constexpr std::string_view name = "Counted";
  static constexpr auto members = std::make_tuple(member("code", &Counted::code),
                                                  member_or_default("count", &Counted::count),
                                                  member_or_default("names", &Counted::names));
};

namespace {

TEST(TypedReader, SignedThirtyTwoBitsTakeOnlyIntegersInRange) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
  };
  // The lowest int32 is written as -2147483647 - 1 because 2147483648 does not fit in int.
  // Integral floats, out-of-range values, null and strings must all be refused.
  const Case cases[] = {
      {"0", 0},           {"-1", -1},          {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", {}}, {"-2147483649", {}}, {"1.0", {}},                {"1e2", {}},
      {"99999999999999999999", {}}, {"null", {}}, {"\"1\"", {}},
  };
  for (const Case& c : cases) {
    // Only code is given, so the defaulted members play no part in the outcome.
    auto read = zz::json::read_document<Counted>("{\"code\":" + c.text + "}");
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(read->code, *c.value);
    }
  }
  // description holds the message without the position that text() appends.
  EXPECT_EQ(zz::json::read_document<Counted>("{\"code\":2147483648}").error().description,
            "invalid value: integer `2147483648`, expected i32");
}

TEST(TypedReader, DefaultedMembersKeepTheirDefaultWhenAbsentButRefuseNull) {
  auto absent = zz::json::read_document<Counted>(R"({"code":1})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->count, 7u);
  EXPECT_EQ(absent->names, std::vector<std::string>{"preset"});
  auto given = zz::json::read_document<Counted>(R"({"code":1,"count":2,"names":[]})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->count, 2u);
  EXPECT_TRUE(given->names.empty());
  // A defaulted member still refuses an explicit null.
  EXPECT_FALSE(zz::json::read_document<Counted>(R"({"code":1,"count":null})"));
  EXPECT_FALSE(zz::json::read_document<Counted>(R"({"code":1,"names":null})"));
  // code has no default, so leaving it out is an error.
  EXPECT_EQ(zz::json::read_document<Counted>(R"({"count":1})").error().description, "missing field `code`");
}

}  // namespace
