/*
 * Tests the exec calls of a daemon session against a scripted transport: the JSON body sent to
 * start an exec, how the answers of start, poll and ack are read, how exec ids land in request
 * paths, and how the waits poll, ack and time out. Each test builds a Rig whose FakeTransport
 * answers from a lambda and records every request. The test then checks both the returned value or
 * error and the exact requests sent. The timing tests really sleep, so they take about as long as
 * the spans they pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "components/app/session/exec.hpp"
#include "components/app/session/exec_calls.hpp"
#include "fake_daemon.hpp"

namespace zz::session::exec_test {
namespace {

using namespace testing;

// Builds a daemon answer from a status and a body with no headers; the tests that need a header
// add it to the returned value.
DaemonResponse answer(std::uint16_t status, std::string body) { return DaemonResponse{status, {}, std::move(body), nullptr}; }

// Replaces the rig's default transport before any session exists, because session() reads
// rig.transport each time it builds one.
Rig rig_answering(FakeTransport::Answer fn) {
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>(std::move(fn));
  return rig;
}

// The plain body shows the fixed key order and null for each unset optional; poweroff_on_exit is
// left out while false and appears between reap_group_on_exit and inherit_image_env once true.
TEST(ExecStart, TheBodyKeepsTheDaemonsKeyOrderAndWritesAbsentValuesAsNull) {
  StartRequest plain("x-1", {"echo", "hi"});
  EXPECT_EQ(start_body(plain),
            R"({"exec_id":"x-1","command":["echo","hi"],"shell":false,"cwd":null,"env":{},"user":null,)"
            R"("group":null,"timeout_sec":null,"stdin":false,"reap_group_on_exit":false,"inherit_image_env":false})");

  StartRequest full("x-2", {"ls"});
  // The setters chain on the request; a numeric user is written as a JSON number (0) and a group
  // name as a string.
  full.with_cwd("/w").with_env({{"A", "1"}}).with_user(std::uint32_t{0}).with_group(std::string("root"));
  full.shell = std::string("bash");
  full.timeout_sec = 2.5;
  full.stdin_pipe = true;
  full.reap_group_on_exit = true;
  full.poweroff_on_exit = true;
  full.inherit_image_env = true;
  EXPECT_EQ(start_body(full),
            R"({"exec_id":"x-2","command":["ls"],"shell":"bash","cwd":"/w","env":{"A":"1"},"user":0,)"
            R"("group":"root","timeout_sec":2.5,"stdin":true,"reap_group_on_exit":true,"poweroff_on_exit":true,)"
            R"("inherit_image_env":true})");

  // JSON has no NaN or infinity, so a non-finite timeout must come out as null rather than as an
  // unreadable number.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    StartRequest r("x-3", {"true"});
    r.timeout_sec = odd;
    EXPECT_NE(start_body(r).find(R"("timeout_sec":null)"), std::string::npos);
  }
  StartRequest shelled("x-4", {"echo $0"});
  shelled.shell = std::string("zsh");
  shelled.with_shell();  // a flag replaces the name
  EXPECT_NE(start_body(shelled).find(R"("shell":true)"), std::string::npos);
}

// An empty exec_id in the answer falls back to the id that was sent, while any other id replaces
// it; unknown keys are ignored. A missing phase, an unknown phase or text after the object makes
// the answer unreadable.
TEST(ExecStart, TheAnswersIdWinsUnlessEmptyAndAnUnreadablePhaseIsAProtocolFault) {
  struct Case {
    std::string body;
    std::optional<std::string> id;  // none: a Protocol failure
  };
  const Case cases[] = {
      {R"({"exec_id":"","phase":"running"})", "sent"},
      {R"({"exec_id":"other","phase":"exited","extra":1})", "other"},
      {R"({"exec_id":"x"})", std::nullopt},
      {R"({"exec_id":"x","phase":"done"})", std::nullopt},
      {R"({"exec_id":"x","phase":"running"} trailing)", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own rig, so sent() below counts only this case's requests.
    Rig rig = rig_answering([&](const DaemonRequest&) -> Result<DaemonResponse> { return answer(200, c.body); });
    auto ref = run(start_exec(rig.session(false), StartRequest("sent", {"true"})));
    if (c.id) {
      ASSERT_TRUE(ref) << c.body;
      EXPECT_EQ(ref->exec_id, *c.id);
    } else {
      ASSERT_FALSE(ref) << c.body;
      EXPECT_EQ(ref.error().kind, ErrorKind::Protocol);
      EXPECT_EQ(ref.error().wire_kind, WireKind::ProtocolError);
      // rfind with position 0 tests for a prefix: only the method, path and fixed wording are
      // pinned, not the parser detail that follows the colon.
      EXPECT_EQ(ref.error().message.rfind("POST /v1/exec/start answered a body this client cannot read: ", 0), 0u)
          << ref.error().message;
      // The protocol error keeps the underlying parse failure as its source.
      EXPECT_NE(ref.error().source, nullptr);
    }
    // A failed read still sends exactly one request, which shows a protocol fault is not retried.
    auto sent = rig.transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  }
}

// Only the exact header value "1" grants the capability; an absent header, "0" and "true" are all
// refused.
TEST(ExecStart, PowerOffIsRefusedUnlessTheHealthAnswerCarriesTheCapability) {
  const std::optional<std::string> values[] = {std::nullopt, "0", "true", "1"};
  for (const auto& value : values) {
    Rig rig = rig_answering([&](const DaemonRequest& r) -> Result<DaemonResponse> {
      DaemonResponse a = answer(200, R"({"exec_id":"p","phase":"running"})");
      // Only the health answer carries the header, so the capability is read from the health probe
      // and not from the start answer.
      if (r.path == "/v1/health" && value) a.headers[std::string(kPoweroffCapabilityHeader)] = *value;
      return a;
    });
    StartRequest request("p", {"true"});
    request.poweroff_on_exit = true;
    auto ref = run(start_exec(rig.session(false), std::move(request)));
    auto sent = rig.transport->sent();
    ASSERT_GE(sent.size(), 1u);
    // The capability probe is the first request and goes without an Authorization header.
    EXPECT_EQ(sent[0].path, "/v1/health");
    EXPECT_EQ(header(sent[0], "Authorization"), "<absent>");
    if (value == "1") {
      ASSERT_TRUE(ref);
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].path, "/v1/exec/start");
    } else {
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error().kind, ErrorKind::InvalidArg);
      EXPECT_EQ(ref.error().message, "poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT");
      // A refusal happens before the start request, so the health probe is the only request sent.
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

// A record reads only with a valid exec_id and phase and no duplicate keys. The outcome is then
// all or nothing: it is present only when the four output keys and every optional result key
// present have the right type.
TEST(PollResponse, TheResultIsAllOrNothingAndOnlyIdAndPhaseMakeTheRecordUnreadable) {
  // These four keys are what every case that has an outcome carries.
  const std::string four = R"("stdout":"o","stderr":"e","truncated":false,"writers_may_be_alive":true)";
  struct Case {
    std::string body;
    bool reads;
    bool has_outcome;
  };
  // Examples: a null timed_out, an exit_code of 4294967296 (2^32, past any 32-bit value), an
  // exit_code of 1.5, a numeric stdout or a missing writers_may_be_alive each drop the outcome but
  // keep the record.
  const Case cases[] = {
      {R"({"exec_id":"a","phase":"running"})", true, false},
      {R"({"exec_id":"a","phase":"exited",)" + four + "}", true, true},
      {R"({"exec_id":"a","phase":"exited",)" + four + R"(,"exit_code":3,"signal":null,"timed_out":true})", true, true},
      {R"({"exec_id":"a","phase":"exited",)" + four + R"(,"timed_out":null})", true, false},
      {R"({"exec_id":"a","phase":"exited",)" + four + R"(,"exit_code":4294967296})", true, false},
      {R"({"exec_id":"a","phase":"exited",)" + four + R"(,"exit_code":1.5})", true, false},
      {R"({"exec_id":"a","phase":"exited","stdout":1,"stderr":"e","truncated":false,"writers_may_be_alive":false})",
       true, false},
      {R"({"exec_id":"a","phase":"exited","stdout":"o","stderr":"e","truncated":false})", true, false},
      {R"({"exec_id":"a"})", false, false},
      {R"({"phase":"running"})", false, false},
      {R"({"exec_id":"a","phase":"gone"})", false, false},
      {R"({"exec_id":"a","phase":"exited","stdout":"o","stdout":"o"})", false, false},
  };
  for (const Case& c : cases) {
    // The poll reader parses body text alone, with no session or request.
    auto read = read_poll_response(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    if (read) {
      EXPECT_EQ(read->outcome.has_value(), c.has_outcome) << c.body;
    }
  }
  auto full = read_poll_response(R"({"exec_id":"a","phase":"exited",)" + four +
                                 R"(,"exit_code":-2147483648,"signal":9,"timed_out":true})");
  ASSERT_TRUE(full && full->outcome);
  EXPECT_EQ(full->outcome->stdout_text, "o");
  EXPECT_EQ(full->outcome->stderr_text, "e");
  EXPECT_TRUE(full->outcome->writers_may_be_alive);
  // The lowest 32-bit exit code, -2147483648, must survive the read exactly.
  EXPECT_EQ(full->outcome->exit_code, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(full->outcome->signal, 9);
  EXPECT_TRUE(full->outcome->timed_out);
  auto bare = read_poll_response(R"({"exec_id":"a","phase":"exited",)" + four + "}");
  // An absent exit_code stays empty, and an absent timed_out reads as false.
  EXPECT_EQ(bare->outcome->exit_code, std::nullopt);
  EXPECT_FALSE(bare->outcome->timed_out);

  // The ack's answer is the output's last copy: a mistyped result key is a fault there.
  EXPECT_FALSE(read_ack_response(R"({"exec_id":"a","phase":"acked",)" + four + R"(,"timed_out":null})"));
  // An ack answer without the output keys still reads, with no outcome.
  auto acked = read_ack_response(R"({"exec_id":"a","phase":"acked"})");
  ASSERT_TRUE(acked);
  EXPECT_FALSE(acked->outcome);
}

TEST(ExecCalls, IdsArePercentEncodedAndEachCallReadsItsRecord) {
  Rig rig = rig_answering([](const DaemonRequest& r) -> Result<DaemonResponse> {
    if (r.path.ends_with("/kill")) return answer(200, R"({"exec_id":"a","killed":true})");
    if (r.path.ends_with("/stdin")) return answer(200, R"({"exec_id":"a","written":2,"eof":true})");
    return answer(200, R"({"exec_id":"a","phase":"running"})");
  });
  // Each of the id's slash, space and percent sign must be percent-encoded in the path (%2F, %20,
  // %25), so the id stays one path segment.
  ExecRef exec{"a/b c%", rig.session(false)};
  ASSERT_TRUE(run(poll_exec(exec)));
  auto killed = run(kill_exec(exec));
  ASSERT_TRUE(killed);
  EXPECT_TRUE(*killed);
  auto fed = run(write_stdin(exec, "hi", true));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->written, 2u);
  // Stdin writes with no data, with and without end of input, must still be sent as requests
  // (bodies checked below).
  ASSERT_TRUE(run(write_stdin(exec, "", false)));
  ASSERT_TRUE(run(write_stdin(exec, "", true)));
  auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::string(sent[0].method) + " " + sent[0].path, "GET /v1/exec/a%2Fb%20c%25");
  EXPECT_EQ(std::string(sent[1].method) + " " + sent[1].path, "POST /v1/exec/a%2Fb%20c%25/kill");
  // A kill is a POST with an empty body.
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[2].path, "/v1/exec/a%2Fb%20c%25/stdin");
  EXPECT_EQ(header(sent[2], "content-type"), "application/json");
  // The data goes base64-encoded under data_b64, and end of input is sent as signal "eof".
  EXPECT_EQ(sent[2].body, R"({"data_b64":"aGk=","signal":"eof"})");
  // With no data and no end of input, both fields are null.
  EXPECT_EQ(sent[3].body, R"({"data_b64":null,"signal":null})");
  EXPECT_EQ(sent[4].body, R"({"data_b64":null,"signal":"eof"})");
}

// The error message names the encoded path that was actually requested, followed by the parser's
// detail.
TEST(ExecCalls, AnUnreadableAnswerNamesTheRealPath) {
  Rig rig = rig_answering([](const DaemonRequest&) -> Result<DaemonResponse> { return answer(200, R"({"exec_id":"a"})"); });
  auto polled = run(poll_exec(ExecRef{"my id", rig.session(false)}));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(polled.error().message.rfind("GET /v1/exec/my%20id answered a body this client cannot read: missing field `phase`", 0), 0u)
      << polled.error().message;
}

// A poll that already answers acked ends the wait, so no ack request follows and only one request
// is sent.
TEST(ExecWaits, AnAlreadyAcknowledgedExecIsReturnedWithoutAnotherAck) {
  Rig rig = rig_answering([](const DaemonRequest&) -> Result<DaemonResponse> {
    return answer(200, R"({"exec_id":"a","phase":"acked"})");
  });
  auto got = run(wait_and_ack(ExecRef{"a", rig.session(false)}, TimeSpan::from_secs(5)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->phase, ExecPhase::Acked);
  EXPECT_EQ(rig.transport->sent().size(), 1u);
}

// The poll reports exited with no output keys, so the output can only come from the ack answer,
// the second request.
TEST(ExecWaits, WaitAndAckTakesTheOutputFromTheAck) {
  Rig rig = rig_answering([](const DaemonRequest& r) -> Result<DaemonResponse> {
    if (r.path.ends_with("/ack")) {
      return answer(200, R"({"exec_id":"a","phase":"acked","stdout":"out","stderr":"","truncated":false,)"
                         R"("writers_may_be_alive":false,"exit_code":0})");
    }
    return answer(200, R"({"exec_id":"a","phase":"exited"})");
  });
  auto got = run(wait_and_ack(ExecRef{"a", rig.session(false)}, TimeSpan::from_secs(5)));
  ASSERT_TRUE(got && got->outcome);
  EXPECT_EQ(got->outcome->stdout_text, "out");
  auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/v1/exec/a/ack");
}

// A 200 running answer names that phase in the timeout message. A 503 is retried inside the wait
// but reveals no phase, so the message says "unknown". For a 1500 ms wait the message reads "1s".
TEST(ExecWaits, TheWaitPollsEachSecondAndNamesTheLastPhaseSeenAtItsDeadline) {
  struct Case {
    std::uint16_t status;
    std::string phase;
  };
  for (const Case& c : {Case{200, "running"}, Case{503, "unknown"}}) {
    Rig rig = rig_answering([&](const DaemonRequest&) -> Result<DaemonResponse> {
      return answer(c.status, R"({"exec_id":"a","phase":"running"})");
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = run(wait_exec(ExecRef{"a", rig.session(false)}, TimeSpan::from_millis(1500)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(got.error().wire_kind, WireKind::ExecTimeout);
    EXPECT_EQ(got.error().message, "exec a was still " + c.phase +
                                       " after 1s; the record and its output are untouched and can be re-polled");
    EXPECT_EQ(rig.transport->sent().size(), 3u);  // at 0, 1 and 1.5 seconds
    // The final poll waits for the deadline at 1.5 s rather than ending early; 50 ms of slack
    // covers timer granularity.
    EXPECT_GE(took, std::chrono::milliseconds(1450));
  }
}

// A 404 is not retried: the wait fails with NotFound after one request, although 30 s remain.
TEST(ExecWaits, ANonRetryableFailureEndsTheWaitAtOnceAndAZeroTimeoutStillPollsOnce) {
  Rig rig = rig_answering([](const DaemonRequest&) -> Result<DaemonResponse> { return answer(404, "no such exec"); });
  auto got = run(wait_exec(ExecRef{"a", rig.session(false)}, TimeSpan::from_secs(30)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().wire_kind, WireKind::NotFound);
  EXPECT_EQ(rig.transport->sent().size(), 1u);

  Rig running = rig_answering([](const DaemonRequest&) -> Result<DaemonResponse> {
    return answer(200, R"({"exec_id":"a","phase":"running"})");
  });
  // A deadline of now has already passed, yet one poll is still sent before the ExecTimeout.
  auto passed = run(ack_before_deadline(ExecRef{"a", running.session(false)}, std::chrono::steady_clock::now()));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().wire_kind, WireKind::ExecTimeout);
  EXPECT_EQ(running.transport->sent().size(), 1u);
}

// Thirty years of 365 days is 30 × 365 × 86400 = 946,080,000 s; the upper bound allows 60 s
// between reading before and computing the deadline.
TEST(ExecWaits, TheLargestDeadlineIsThirtyYearsAway) {
  const auto before = std::chrono::steady_clock::now();
  const auto far = deadline_after(TimeSpan::max());
  EXPECT_GE(far - before, std::chrono::seconds(946'080'000));
  EXPECT_LT(far - before, std::chrono::seconds(946'080'060));
}

}  // namespace
}  // namespace zz::session::exec_test
