/*
 * Tests the reply readers, which turn a JSON body into a wire struct or into a Platform error.
 * `read_zizorir_response` and `read_reply<T>` both produce that error, and its message wraps the
 * parser's own text between "response (" and "). The service model", followed by a body excerpt.
 * The two helpers below cut that inner text out so each case can compare it exactly, line and
 * column included. The cases cover the object and positional forms, null versus absent optionals,
 * ignored unknown members, integer range and type refusals, duplicates, trailing input, excerpt
 * truncation and the nesting limit.
 */
#include "components/app/control/model/read_reply.hpp"

#include <gtest/gtest.h>

namespace read_reply_test {

using namespace zz;
using namespace zz::control;

namespace {

// Every member is present, and the two timestamps carry a fraction and a negative sign. The
// refusal table appends trailing text to this string and derives the expected column from
// kFull.size().
const std::string kFull =
    R"({"zizorirId":"mvm-1","state":"RUNNING","endpoint":"e.example","imageArn":"arn:i",)"
    R"("imageVersion":"3","stateReason":"ok","idlePolicy":{"maxIdleDurationSeconds":600,)"
    R"("suspendedDurationSeconds":900,"autoResumeEnabled":true},"maximumDurationInSeconds":3600,)"
    R"("startedAt":1700000000.25,"terminatedAt":-3})";

// The read error text between "response (" and "). The service model".
std::string json_error(const Error& e) {
  const auto open = e.message.find("response (");
  const auto close = e.message.find("). The service model");
  if (open == std::string::npos || close == std::string::npos) return "<not a read error> " + e.message;
  // The offset 10 is the length of "response (", so the cut starts just after the parenthesis and
  // stops before "). The service model". If either marker is missing, the helper returns the whole
  // message behind a marker, so a wrongly shaped error fails the comparison visibly instead of
  // throwing on a bad substr.
  return e.message.substr(open + 10, close - open - 10);
}

template <class T>
std::string read_failure(const Result<T>& r) {
  if (r) return "<read>";
  // A successful read and an error of another kind both become short markers, so the string
  // comparison also proves the failure was a read error. A read error must be Platform with no
  // wire kind.
  if (r.error().kind != ErrorKind::Platform || r.error().wire_kind) return "<wrong kind>";
  return json_error(r.error());
}

}  // namespace

// Checks one reply with every member set. The timestamps come back as doubles with their fraction
// and sign, and the idle policy arrives as a present nested struct.
TEST(ZizorirResponse, ReadsEveryMember) {
  auto r = read_zizorir_response("GetZizorir", kFull);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->zizorir_id, "mvm-1");
  EXPECT_EQ(r->state, "RUNNING");
  EXPECT_EQ(r->endpoint, "e.example");
  EXPECT_EQ(r->image_arn, "arn:i");
  EXPECT_EQ(r->image_version, "3");
  EXPECT_EQ(r->state_reason, "ok");
  ASSERT_TRUE(r->idle_policy);
  EXPECT_EQ(r->idle_policy->max_idle_duration_seconds, 600u);
  EXPECT_EQ(r->idle_policy->suspended_duration_seconds, 900u);
  EXPECT_TRUE(r->idle_policy->auto_resume_enabled);
  EXPECT_EQ(r->maximum_duration_in_seconds, 3600u);
  EXPECT_EQ(r->started_at, 1700000000.25);
  EXPECT_EQ(r->terminated_at, -3.0);
}

// The unknown members "tags" (nested arrays, objects and null) and "future" are skipped without
// error. An explicit null for stateReason and idlePolicy reads the same as the absent startedAt
// and maximumDurationInSeconds: an empty optional.
TEST(ZizorirResponse, NullAndAbsentOptionalsAndUnknownMembers) {
  auto r = read_zizorir_response(
      "RunZizorir",
      R"({"tags":{"a":[1,{"b":null}]},"zizorirId":"v","state":"PENDING","endpoint":"e","imageArn":"a",)"
      R"("imageVersion":"1","stateReason":null,"idlePolicy":null,"future":"x"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->state_reason);
  EXPECT_FALSE(r->idle_policy);
  EXPECT_FALSE(r->started_at);
  EXPECT_FALSE(r->maximum_duration_in_seconds);
}

// A JSON array is read by position: ten elements for the reply and three for the idle policy.
// Optional slots take null. A short array is refused with its length, and the column is that of
// the closing bracket.
TEST(ZizorirResponse, PositionalForm) {
  auto r = read_zizorir_response("GetZizorir", R"(["v","RUNNING","e","a","1",null,[60,60,false],7,null,null])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->idle_policy->max_idle_duration_seconds, 60u);
  EXPECT_EQ(r->maximum_duration_in_seconds, 7u);
  EXPECT_EQ(read_failure(read_zizorir_response("GetZizorir", R"(["v","RUNNING"])")),
            "invalid length 2, expected struct ZizorirResponseWire with 10 elements at line 1 column 15");
  // In this body the inner `[60,60]` closes at column 33, so the length error is reported for
  // IdlePolicy there and not for the outer struct.
  EXPECT_EQ(read_failure(read_zizorir_response(
                "GetZizorir", R"(["v","R","e","a","1",null,[60,60],null,null,null])")),
            "invalid length 2, expected struct IdlePolicy with 3 elements at line 1 column 33");
}

TEST(ZizorirResponse, TheReadErrorMessage) {
  const std::string body = R"({"zizorirId":"v","state":"RUNNING","imageArn":"a","imageVersion":"1"})";
  auto r = read_zizorir_response("GetZizorir", body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Platform);
  EXPECT_FALSE(r.error().wire_kind);
  // Column 69 is the object's closing brace in this 69-character body: a missing field is only
  // known once the object ends. The same inner text is also kept as the error's source.
  EXPECT_EQ(r.error().message,
            "could not read the GetZizorir response (missing field `endpoint` at line 1 column 69). "
            "The service model for 2025-09-09 is what this client's shapes are transcribed from, so a "
            "member that has moved is a drift-gate failure rather than a transport bug. Body: " + body);
  ASSERT_NE(r.error().source, nullptr);
  EXPECT_EQ(r.error().source->display(), "missing field `endpoint` at line 1 column 69");
}

TEST(ZizorirResponse, RefusalsOfTheRecordRules) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"zizorirId":"v","imageArn":"a","imageVersion":"1"})",
       "missing field `state` at line 1 column 51"},
      {R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1","idlePolicy":{}})",
       "missing field `maxIdleDurationSeconds` at line 1 column 93"},
      {R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1",)"
       R"("idlePolicy":{"maxIdleDurationSeconds":1,"suspendedDurationSeconds":1,"autoResumeEnabled":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 174"},
      {R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1","maximumDurationInSeconds":3600.0})",
       "invalid type: floating point `3600.0`, expected u32 at line 1 column 111"},
      {R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1","maximumDurationInSeconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 115"},
      {R"({"zizorirId":"v","state":"R","endpoint":null,"imageArn":"a","imageVersion":"1"})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"zizorirId":"v","zizorirId":"w"})", "duplicate field `zizorirId` at line 1 column 29"},
      {"", "end of input while parsing a value at line 1 column 0"},
      {kFull + " {}", "trailing characters at line 1 column " + std::to_string(kFull.size() + 2)},
      {kFull + "\n x", "trailing characters at line 2 column 2"},
      {"[]", "invalid length 0, expected struct ZizorirResponseWire with 10 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct ZizorirResponseWire at line 1 column 1"},
  };
  // The body is attached to each expectation so a failing row names its input.
  for (const auto& [body, want] : rows) EXPECT_EQ(read_failure(read_zizorir_response("GetZizorir", body)), want) << body;
  // Trailing whitespace of any of these four kinds is accepted; only other characters count as
  // trailing.
  EXPECT_TRUE(read_zizorir_response("GetZizorir", kFull + " \n\t\r\n"));
}

// startedAt is read as a double whether written as an integer, with an exponent or negative, so
// 1.7e9 and 1700000000 both load.
TEST(ZizorirResponse, TimestampsKeepFractionAndSign) {
  const std::string head = R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1","startedAt":)";
  EXPECT_EQ(read_zizorir_response("GetZizorir", head + "1700000000}")->started_at, 1700000000.0);
  EXPECT_EQ(read_zizorir_response("GetZizorir", head + "1.7e9}")->started_at, 1.7e9);
  EXPECT_EQ(read_zizorir_response("GetZizorir", head + "-1.5}")->started_at, -1.5);
}

TEST(ReadReply, BodyExcerptIsTheFirst512CharactersWithInvalidBytesReplaced) {
  std::string body(2000, 'x');
  auto r = read_reply<ListVuzevoroResponseWire>("ListVuzevoro", body);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  ASSERT_NE(m.find("Body: "), std::string::npos);
  // 2000 'x' characters are refused (the inner text begins with "exp"), and only the first 512
  // follow "Body: ".
  EXPECT_EQ(m.substr(m.find("Body: ") + 6), std::string(512, 'x'));
  EXPECT_EQ(m.substr(0, 45), "could not read the ListVuzevoro response (exp");

  std::string mixed = "\xFF";
  for (int i = 0; i < 600; ++i) mixed += "\xC3\xA9";
  auto m2 = read_reply<ListVuzevoroResponseWire>("ListVuzevoro", mixed);
  ASSERT_FALSE(m2);
  std::string want = "\xEF\xBF\xBD";
  // The leading 0xFF byte becomes the three-byte replacement sequence, then 511 of the 600
  // two-byte sequences follow. The limit is 512 characters, not 512 bytes, counted after
  // replacement.
  for (int i = 0; i < 511; ++i) want += "\xC3\xA9";
  const std::string& t = m2.error().message;
  EXPECT_EQ(t.substr(t.find("Body: ") + 6), want);

  auto empty = read_reply<ListVuzevoroResponseWire>("ListVuzevoro", "");
  ASSERT_FALSE(empty);
  // An empty body still gets the "Body: " tail, with nothing after it.
  EXPECT_EQ(empty.error().message.substr(empty.error().message.size() - 7), " Body: ");
}

// A page carries its items and an optional nextToken; null marks the last page. "items" is
// required, and its absence is reported at the closing brace, column 17.
TEST(ListVuzevoro, Pages) {
  auto page = read_reply<ListVuzevoroResponseWire>(
      "ListVuzevoro",
      R"({"items":[{"zizorirId":"a","state":"PENDING","imageArn":"i","imageVersion":"1","endpoint":"x"}],"nextToken":"t"})");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].zizorir_id, "a");
  EXPECT_EQ(page->next_token, "t");
  auto last = read_reply<ListVuzevoroResponseWire>("ListVuzevoro", R"({"items":[],"nextToken":null})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->items.empty());
  EXPECT_FALSE(last->next_token);
  EXPECT_EQ(read_failure(read_reply<ListVuzevoroResponseWire>("ListVuzevoro", R"({"nextToken":"t"})")),
            "missing field `items` at line 1 column 17");
  // The item object closes at column 54, and the first missing field reported there is
  // imageVersion, even though endpoint is absent too.
  EXPECT_EQ(read_failure(read_reply<ListVuzevoroResponseWire>(
                "ListVuzevoro", R"({"items":[{"zizorirId":"a","state":"P","imageArn":"i"}]})")),
            "missing field `imageVersion` at line 1 column 54");
}

TEST(AuthToken, StringMapValues) {
  auto ok = read_reply<CreateAuthTokenResponseWire>(
      "CreateZizorirAuthToken", R"({"authToken":{"X-aws-proxy-auth":"s1","X-aws-proxy-auth":"s2","B":"b"}})");
  ASSERT_TRUE(ok);
  // Unlike a struct member, a repeated map key is not refused: the later value "s2" wins, leaving
  // two entries. Map values must be strings.
  EXPECT_EQ(ok->auth_token.at("X-aws-proxy-auth"), "s2");
  EXPECT_EQ(ok->auth_token.size(), 2u);
  EXPECT_EQ(read_failure(read_reply<CreateAuthTokenResponseWire>("CreateZizorirAuthToken",
                                                                  R"({"authToken":{"a":1}})")),
            "invalid type: integer `1`, expected a string at line 1 column 19");
}

TEST(ZizorirResponse, DeepNestingInAnUnknownMemberFails) {
  const std::string head = R"({"zizorirId":"v","state":"R","endpoint":"e","imageArn":"a","imageVersion":"1","x":)";
  // The outer object plus 126 arrays inside an unknown member still reads. A 127th array is
  // refused at its own column, head.size() + 127, so skipped members are bounded as well.
  const std::string ok = head + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_zizorir_response("GetZizorir", ok));
  const std::string deep = head + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_failure(read_zizorir_response("GetZizorir", deep)),
            "nesting limit exceeded at line 1 column " + std::to_string(head.size() + 127));
}

}  // namespace read_reply_test
