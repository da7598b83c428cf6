/*
 * Tests the exec event stream. read_exec_event turns one SSE frame into an output, gap or exit
 * event; it skips a frame it cannot read and fails on output it cannot decode. stream_exec_events
 * opens /stream?offset=N connections from rig_serving's script, one entry per connection. After a
 * cut it reconnects at the last good offset after a backoff, counts each drop against
 * max_reconnects, and ends on an exit event or a failure. drain pulls until the end and checks
 * that a failure is the last item.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "components/app/session/exec_stream.hpp"
#include "stream_script.hpp"

namespace zz::session::exec_stream_test {
namespace {

using namespace testing;

// Holds the events received before the end, plus the failure when the stream ended on one.
struct Drained {
  std::vector<ExecEvent> events;
  std::optional<Error> failure;
};

// next() gives nothing at the end or an item holding either an event or an error. An error must be
// followed by the end, which the EXPECT inside checks.
Drained drain(ExecEventStream& stream) {
  Drained out;
  for (;;) {
    auto item = run(stream.next());
    if (!item) return out;
    if (!*item) {
      out.failure.emplace(std::move(*item).error());
      EXPECT_FALSE(run(stream.next()).has_value()) << "a failure ends the stream";
      return out;
    }
    out.events.push_back(std::move(**item));
  }
}

std::vector<std::string> paths(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.transport->sent()) out.push_back(r.path);
  return out;
}

// Fields: starting offset, the reconnect switch, the reconnect budget, whether a gap is a failure,
// and a 60-second span.
ExecStreamSettings settings(bool reconnect = true, std::uint32_t max_reconnects = 20, bool error_on_gap = false) {
  return ExecStreamSettings{0, reconnect, max_reconnects, error_on_gap, TimeSpan::from_secs(60)};
}

// Skipping and failing are kept apart. A frame that is not the expected JSON shape reads as
// nothing: a missing or negative offset, an offset beyond 64 bits, a leading zero, a duplicated
// key, trailing text, or an unknown stream name. Output whose base64 cannot be decoded is a
// failure instead. Unknown members are ignored. An exit needs truncated and writers_may_be_alive,
// and an exit code beyond 32 bits is skipped. Event names match exactly, so "Gap" and an empty
// name are skipped.
TEST(ExecEvents, ReadsEachKindAndSkipsWhatItCannotRead) {
  struct Case {
    SseFrame frame;
    int kind;  // -1 skipped, 0 output, 1 gap, 2 exit, 3 failure
  };
  const Case cases[] = {
      {{"output", R"({"stream":"stderr","offset":4,"output":"aGk=","extra":[1]})"}, 0},
      {{"output", R"({"stream":"stdout","output":"aGk="})"}, -1},
      {{"output", R"({"stream":"both","offset":4,"output":"aGk="})"}, -1},
      {{"output", R"({"stream":"stdout","offset":-1,"output":"aGk="})"}, -1},
      {{"output", R"({"stream":"stdout","offset":1,"offset":2,"output":"aGk="})"}, -1},
      {{"output", R"(["stdout",4,"aGk="])"}, -1},
      {{"output", R"({"stream":"stdout","offset":7,"output":"aGl="})"}, 3},
      {{"output", R"({"stream":"stdout","offset":7,"output":"aGk"})"}, 3},
      // The daemon's own form, and what is near it: each read as the JSON reader reads it.
      {{"output", R"({"stream":"stdout","offset":0,"output":""})"}, 0},
      {{"output", R"({"stream":"stdout","offset":18446744073709551615,"output":"aGk="} )"}, 0},
      {{"output", R"({"stream":"stdout","offset":18446744073709551616,"output":"aGk="})"}, -1},
      {{"output", R"({"stream":"stdout","offset":01,"output":"aGk="})"}, -1},
      {{"output", R"({"stream":"stdout","offset":1,"output":"aGk="} x)"}, -1},
      {{"output", R"({"stream":"stdout","offset":1,"output":"aGk=")"}, -1},
      {{"output", R"({"stream":"stdout","offset":1,"output":"a\/8="})"}, 0},
      {{"output", R"({"stream":"stdout","offset":1,"output":"aGk="","x":1})"}, -1},
      {{"output", R"({"stream":"stdout","offset":1,"output":"aGk=","x":"y"})"}, 0},
      {{"gap", R"({"from":1,"to":2})"}, 1},
      {{"gap", R"({"from":1.5,"to":2})"}, -1},
      {{"exit", R"({"truncated":false,"writers_may_be_alive":true,"offset":3})"}, 2},
      {{"exit", R"({"exit_code":0,"writers_may_be_alive":false,"offset":3})"}, -1},
      {{"exit", R"({"exit_code":3000000000,"truncated":false,"writers_may_be_alive":false,"offset":3})"}, -1},
      {{"exit", R"({"truncated":false,"writers_may_be_alive":false,"offset":3} x)"}, -1},
      {{"", R"({"from":1,"to":2})"}, -1},
      {{"Gap", R"({"from":1,"to":2})"}, -1},
  };
  for (const auto& c : cases) {
    auto read = read_exec_event(c.frame);
    int kind = -1;
    // index() of the event variant gives 0, 1 or 2, an error becomes 3, and an empty read stays
    // -1.
    if (read) kind = *read ? static_cast<int>((*read)->index()) : 3;
    EXPECT_EQ(kind, c.kind) << c.frame.event << " " << c.frame.data;
  }
  for (const auto& [data, stream, offset, bytes] :
       {std::tuple{R"({"stream":"stderr","offset":12,"output":"aGk="})", OutputSide::Stderr, 12u, "hi"},
        std::tuple{R"({"stream":"stdout","offset":3,"output":"a\/8="})", OutputSide::Stdout, 3u, "k\xff"}}) {
    auto read = read_exec_event({"output", data});
    ASSERT_TRUE(read && *read) << data;
    const auto& output = std::get<OutputEvent>(**read);
    EXPECT_EQ(output.stream, stream) << data;
    EXPECT_EQ(output.offset, offset) << data;
    EXPECT_EQ(output.bytes, bytes) << data;
  }
  auto bad = read_exec_event({"output", R"({"stream":"stdout","offset":7,"output":"aGl="})"});
  // An undecodable output is a ProtocolError whose message names the event's offset.
  EXPECT_EQ((*bad).error().wire_kind, WireKind::ProtocolError);
  EXPECT_EQ((*bad).error().message.rfind("an output event at offset 7 carried undecodable base64, so those bytes "
                                          "cannot be delivered: ", 0), 0u);
  // A null exit_code with a signal reads as no exit code and signal 9, and an absent timed_out
  // reads as false.
  auto exit = read_exec_event({"exit", R"({"truncated":true,"writers_may_be_alive":false,"offset":3,"signal":9,"exit_code":null})"});
  const auto& e = std::get<ExitEvent>(**exit);
  EXPECT_FALSE(e.exit_code.has_value());
  EXPECT_EQ(e.signal, 9);
  EXPECT_FALSE(e.timed_out);
  EXPECT_TRUE(e.truncated);
}

// The inputs include 6000-character text, padding buried after 4092 characters, and a bad
// character after a long run. They check that the deferred decode of read_exec_event_encoded
// yields the same bytes, or the same failure message, as the direct read.
TEST(ExecEvents, OutputLeftEncodedDecodesAsTheStreamWouldHave) {
  // Each as the decoding read answers it: the same bytes, or the same failure in the same place,
  // so output is never left encoded unless it decodes.
  const std::string long_text(6000, 'A');
  const std::string padded_inside = std::string(4092, 'A') + "aGk=" + std::string(8, 'A');
  for (const std::string& output : {std::string("aGk="), std::string("aGl="), std::string("aGk"), std::string(""),
                                   std::string("a\\/8="), long_text, padded_inside, long_text + "aGk!"}) {
    const std::string data = R"({"stream":"stderr","offset":7,"output":")" + output + R"("})";
    SseReader reader;
    auto frames = parse_sse(reader, "event: output\ndata: " + data + "\n\n");
    ASSERT_TRUE(frames && frames->size() == 1) << data;
    auto decoded = read_exec_event(frames->front());
    auto encoded = read_exec_event_encoded(frames->front(), reader);
    ASSERT_TRUE(decoded && encoded) << data;
    if (!*encoded) {
      // Undecodable output, or what no JSON string holds as it stands, is read as before.
      ASSERT_FALSE(*decoded) << data;
      EXPECT_EQ((*encoded).error().message, (*decoded).error().message);
      continue;
    }
    OutputEvent event = std::move(std::get<OutputEvent>(**encoded));
    EXPECT_EQ(event.stream, OutputSide::Stderr);
    EXPECT_EQ(event.offset, 7u);
    // output_size gives the decoded length, so the buffer is sized before decode_output_into fills
    // it. When the event holds no base64, its bytes were already decoded during the read.
    std::string bytes(output_size(event), '\0');
    if (event.base64.size() == 0) {
      bytes = std::string(event.bytes.view());
    } else {
      ASSERT_TRUE(decode_output_into(event, bytes.data())) << data;
    }
    ASSERT_TRUE(*decoded) << data;
    EXPECT_EQ(bytes, std::get<OutputEvent>(**decoded).bytes.view()) << data;
    // The weight that bounds the read-ahead counts decoded bytes either way.
    EXPECT_EQ(item_weight(Result<ExecEvent>(std::move(event))), item_weight(std::move(*decoded)));
  }
}

// Frames split across two pieces still arrive whole, and the exit ends the stream without a
// reconnect. The exec id "a b/c" is percent-encoded in the path as a%20b%2Fc.
TEST(ExecEvents, OneConnectionDeliversItsEventsAndTheExitEndsTheStream) {
  Rig rig = rig_serving({{200, {output_frame("stdout", 0, "hello"), output_frame("stderr", 5, "oops") + kExit0}}});
  auto stream = stream_exec_events(ExecRef{"a b/c", rig.session(false)}, settings());
  Drained got = drain(stream);
  ASSERT_FALSE(got.failure);
  ASSERT_EQ(got.events.size(), 3u);
  EXPECT_EQ(std::get<OutputEvent>(got.events[0]).bytes, "hello");
  EXPECT_EQ(std::get<OutputEvent>(got.events[1]).stream, OutputSide::Stderr);
  EXPECT_TRUE(std::holds_alternative<ExitEvent>(got.events[2]));
  EXPECT_EQ(paths(rig), std::vector<std::string>{"/v1/exec/a%20b%2Fc/stream?offset=0"});
  const auto sent = rig.transport->sent();
  EXPECT_EQ(header(sent[0], "accept"), "text/event-stream");
  EXPECT_EQ(header(sent[0], "Authorization"), "Bearer agent-secret");
}

// Trace: the output at offset 100 with 5 bytes moves the offset to 105, and the half frame is
// dropped at the cut. The gap to 300 moves it to 300 before the second cut. The 503 is the third
// drop. Each reconnect uses the offset reached so far: 105, then 300 twice.
TEST(ExecEvents, ACutResumesAtTheLastGoodOffsetAfterTheBackoff) {
  Rig rig = rig_serving({
      {200, {output_frame("stdout", 100, "12345"), "event: output\ndata: {\"stre"}},  // half a frame, then the end
      {200, {gap_frame(200, 300), "!drop"}},
      {503, {}},
      {200, {output_frame("stdout", 50, "old") + kExit0}},
  });
  auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings());
  const auto started = std::chrono::steady_clock::now();
  Drained got = drain(stream);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.failure);
  // An event below the last good offset is handed on, and the offset stays.
  ASSERT_EQ(got.events.size(), 4u);
  EXPECT_EQ(std::get<OutputEvent>(got.events[2]).bytes, "old");
  EXPECT_EQ(stream.offset(), 300u);
  EXPECT_EQ(paths(rig), (std::vector<std::string>{"/v1/exec/x/stream?offset=0", "/v1/exec/x/stream?offset=105",
                                                  "/v1/exec/x/stream?offset=300", "/v1/exec/x/stream?offset=300"}));
  // Every drop counts, events or not between them: 0.25 s, 0.5 s, then 1 s.
  EXPECT_GE(took, std::chrono::milliseconds(1750));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// Trace with a budget of 2: the output at offset 0 then a cut makes drop 1, the gap to 5 then a
// drop makes drop 2, and the output at 5 then a cut makes drop 3. That exceeds the budget, so the
// stream fails Retryable after three events with a last good offset of 5 + 1 = 6, and the fourth
// connection is never opened.
TEST(ExecEvents, DropsCountSinceTheStreamBeganWhateverArrivedBetweenThem) {
  // Each connection delivers one event and is cut; the fourth would have ended the stream.
  Rig rig = rig_serving({
      {200, {output_frame("stdout", 0, "a")}},
      {200, {gap_frame(1, 5), "!drop"}},
      {200, {output_frame("stdout", 5, "b")}},
      {200, {kExit0}},
  });
  auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings(true, 2));
  Drained got = drain(stream);
  EXPECT_EQ(got.events.size(), 3u);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->kind, ErrorKind::Retryable);
  EXPECT_EQ(got.failure->message, "the stream of x dropped 3 times without an exit event; last good offset 6");
  EXPECT_EQ(paths(rig).size(), 3u);
}

// With a budget of 0 the first cut fails at once, without a wire kind. With reconnect off, a clean
// end without an exit just ends the stream, but a transport drop still fails as Transport. A 404
// fails as NotFound on the first connection even with reconnect on.
TEST(ExecEvents, TheBudgetAndTheReconnectSwitchDecideWhatACutMeans) {
  {
    Rig rig = rig_serving({{200, {output_frame("stdout", 0, "ab")}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings(true, 0));
    Drained got = drain(stream);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, ErrorKind::Retryable);
    EXPECT_FALSE(got.failure->wire_kind.has_value());
    EXPECT_EQ(got.failure->message, "the stream of x dropped 1 times without an exit event; last good offset 2");
  }
  {
    Rig rig = rig_serving({{200, {output_frame("stdout", 0, "ab")}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings(false));
    Drained got = drain(stream);
    EXPECT_FALSE(got.failure);
    EXPECT_EQ(got.events.size(), 1u);
    EXPECT_EQ(paths(rig).size(), 1u);
  }
  {
    Rig rig = rig_serving({{200, {"!drop"}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings(false));
    Drained got = drain(stream);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->wire_kind, WireKind::Transport);
  }
  {
    Rig rig = rig_serving({{404, {}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings());
    Drained got = drain(stream);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->wire_kind, WireKind::NotFound);
    EXPECT_EQ(paths(rig).size(), 1u);
  }
}

// When gaps are failures, the gap fails as Platform/OutputGap with a half-open byte range, so the
// following exit is never delivered. Undelimited text beyond kSseUndelimitedCeiling fails as
// Protocol with no reconnect. An unknown event name is skipped, and session(true) adds the proxy
// auth and port headers.
TEST(ExecEvents, AGapIsAnEventOrAFailureAndAnHtmlPageHitsTheCeiling) {
  {
    Rig rig = rig_serving({{200, {gap_frame(200, 300), kExit0}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings(true, 20, true));
    Drained got = drain(stream);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, ErrorKind::Platform);
    EXPECT_EQ(got.failure->wire_kind, WireKind::OutputGap);
    EXPECT_EQ(got.failure->message, "output bytes [200, 300) are unrecoverable");
  }
  {
    Rig rig = rig_serving({{200, {"<html>" + std::string(kSseUndelimitedCeiling, ' ')}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(false)}, settings());
    Drained got = drain(stream);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, ErrorKind::Protocol);
    EXPECT_EQ(paths(rig).size(), 1u);
  }
  {
    Rig rig = rig_serving({{200, {"event: mystery\ndata: {}\n\n" + output_frame("stdout", 0, "z") + kExit0}}});
    auto stream = stream_exec_events(ExecRef{"x", rig.session(true)}, settings());
    Drained got = drain(stream);
    EXPECT_EQ(got.events.size(), 2u);
    const auto sent = rig.transport->sent();
    EXPECT_EQ(header(sent[0], "X-aws-proxy-auth"), "tok-1");
    EXPECT_EQ(header(sent[0], "X-aws-proxy-port"), "9000");
  }
}

TEST(ExecEvents, TheBackoffDoublesToFourSeconds) {
  // The backoff is 250 ms for 0 and 1 drops and then doubles with each drop: 500, 1000, 2000, then
  // capped at 4000 from 5 drops on.
  const std::uint64_t expected[] = {250, 250, 500, 1000, 2000, 4000, 4000};
  for (std::uint32_t drops = 0; drops < 7; ++drops) {
    EXPECT_EQ(reconnect_backoff(drops).to_chrono(), std::chrono::milliseconds(expected[drops]));
  }
}

}  // namespace
}  // namespace zz::session::exec_stream_test
