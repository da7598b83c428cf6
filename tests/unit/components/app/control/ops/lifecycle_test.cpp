/*
 * Tests the VM lifecycle operations: reading one record, suspend, resume and terminate, the paged
 * VM listing, and waiting for a state by polling. Answers come from a Rig's scripted transport;
 * vm() builds a full GetZizorir body and item() a listing entry. Identifier and filter checks
 * refuse before any request, and paging follows encoded tokens but rejects a repeated one. Waits
 * read time only through FakeClock, so deadlines and sleeps are exact, and a refused resume
 * triggers one follow-up read that can turn the refusal into a WindowClosed error.
 */
#include "components/app/control/ops/lifecycle.hpp"

#include <gtest/gtest.h>

#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::control {
namespace {

using testing::Rig;
using testing::run;

// Any extra fields are appended inside the object, so they must start with a comma.
std::string vm(std::string_view id, std::string_view state, std::string_view extra = "") {
  return codec::cat(R"({"zizorirId":")", id, R"(","state":")", state,
                    R"(","endpoint":"e.example","imageArn":"arn:img","imageVersion":"1")", extra, "}");
}
// A listing entry, which carries no endpoint.
std::string item(std::string_view id, std::string_view state) {
  return codec::cat(R"({"zizorirId":")", id, R"(","state":")", state, R"(","imageArn":"arn:img","imageVersion":"1"})");
}

TEST(GetZizorir, SendsOneGetAndReadsEveryField) {
  Rig rig;
  rig.transport->answer(200, vm("vm-1", "RUNNING",
                                R"(,"stateReason":"ok","idlePolicy":{"maxIdleDurationSeconds":600,)"
                                R"("suspendedDurationSeconds":300,"autoResumeEnabled":true},)"
                                R"("maximumDurationInSeconds":3600,"startedAt":1700000000.25,"terminatedAt":-5)"));
  auto record = run(get_zizorir(rig.client, "vm-1"));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"GET /2025-09-09/vuzevoro/vm-1"}));
  // The GET carries no body at all, not even an empty one.
  EXPECT_FALSE(rig.transport->sent()[0].body);
  EXPECT_EQ(rig.transport->sent()[0].operation, "GetZizorir");
  EXPECT_EQ(record->id, "vm-1");
  EXPECT_EQ(record->state, "RUNNING");
  EXPECT_EQ(record->state_reason, "ok");
  EXPECT_EQ(record->endpoint, "e.example");
  ASSERT_TRUE(record->idle_policy);
  EXPECT_EQ(record->idle_policy->max_idle_duration_seconds, 600u);
  EXPECT_EQ(record->idle_policy->suspended_duration_seconds, 300u);
  EXPECT_TRUE(record->idle_policy->auto_resume_enabled);
  EXPECT_EQ(record->maximum_duration_seconds, 3600u);
  EXPECT_EQ(record->started_at, (TimeSpan{1700000000, 250000000}));
  EXPECT_FALSE(record->terminated_at);  // negative
}

TEST(GetZizorir, TimePointsOutsideTheRangeAreAbsent) {
  // A time point is absent for null, negative values, 2^63 seconds and NaN.
  EXPECT_FALSE(epoch_point(std::nullopt));
  EXPECT_FALSE(epoch_point(-5.0));
  EXPECT_FALSE(epoch_point(9223372036854775808.0));
  EXPECT_FALSE(epoch_point(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(epoch_point(0.0), (TimeSpan{0, 0}));
  // 1.9999999999 s rounds to the nearest nanosecond, carrying into seconds: {2, 0} rather than {1,
  // 999999999}.
  EXPECT_EQ(epoch_point(1.9999999999), (TimeSpan{2, 0}));
}

TEST(GetZizorir, IdentifierIsOneEncodedSegment) {
  Rig rig;
  // The identifier stays one path segment: "/" becomes %2F and the space %20.
  rig.transport->answer(200, vm("a/b c", "RUNNING"));
  ASSERT_TRUE(run(get_zizorir(rig.client, "a/b c")));
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"GET /2025-09-09/vuzevoro/a%2Fb%20c"}));
}

TEST(GetZizorir, UnreadableAnswerIsAPlatformReadError) {
  Rig rig;
  // A body missing the required fields cannot be read and is reported as a Platform error.
  rig.transport->answer(200, R"({"zizorirId":"vm-1"})");
  auto record = run(get_zizorir(rig.client, "vm-1"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, ErrorKind::Platform);
  EXPECT_NE(record.error().message.find("could not read the GetZizorir response"), std::string::npos);
}

// Every operation by identifier refuses locally, before any request.
TEST(LifecycleById, IdentifierRefusalsSendNothing) {
  // 257 characters is one over the accepted length; the 256-character case below goes through.
  const std::string too_long(257, 'x');
  for (const std::string& id : {std::string(), too_long}) {
    const std::string expected = check_identifier("zizorirIdentifier", id).error().message;
    Rig rig;
    EXPECT_EQ(run(get_zizorir(rig.client, id)).error().message, expected);
    EXPECT_EQ(run(suspend_zizorir(rig.client, id)).error().message, expected);
    EXPECT_EQ(run(resume_zizorir(rig.client, id)).error().message, expected);
    EXPECT_EQ(run(terminate_zizorir(rig.client, id)).error().message, expected);
    // wait_for_state runs the same check before its first poll.
    EXPECT_EQ(run(wait_for_state(rig.client, id, StateWait{{"RUNNING"}, {}, {}, {}})).error().message, expected);
    EXPECT_TRUE(rig.transport->sent().empty());
  }
  Rig rig;
  rig.transport->answer(200, vm(std::string(256, 'x'), "RUNNING"));
  EXPECT_TRUE(run(get_zizorir(rig.client, std::string(256, 'x'))));
}

TEST(LifecycleById, MutationsSendTheirRequestsAndIgnoreTheBody) {
  Rig rig;
  // A 202 with bad JSON, an empty 200 and a 204 all succeed, since no mutation reads its body.
  rig.transport->answer(202, "not json").answer(200, "").answer(204, "");
  ASSERT_TRUE(run(suspend_zizorir(rig.client, "vm-1")));
  ASSERT_TRUE(run(resume_zizorir(rig.client, "vm-1")));
  ASSERT_TRUE(run(terminate_zizorir(rig.client, "vm-1")));
  const auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /2025-09-09/vuzevoro/vm-1/suspend");
  // Suspend and resume send "{}", while terminate is a DELETE with no body.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].operation, "SuspendZizorir");
  EXPECT_EQ(sent[1].method + " " + sent[1].path, "POST /2025-09-09/vuzevoro/vm-1/resume");
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(sent[1].operation, "ResumeZizorir");
  EXPECT_EQ(sent[2].method + " " + sent[2].path, "DELETE /2025-09-09/vuzevoro/vm-1");
  EXPECT_FALSE(sent[2].body);
  EXPECT_EQ(sent[2].operation, "TerminateZizorir");
}

TEST(ResumeZizorir, RefusalOnAnEndedVmIsWindowClosed) {
  struct Case {
    const char* described;
    const char* reason_text;
  };
  // Runs once with a stateReason and once without; without one the message says "no stateReason".
  for (const Case& c : {Case{R"(,"stateReason":"idle limit")", "idle limit"}, Case{"", "no stateReason"}}) {
    Rig rig;
    // The 409 refusal is followed by one GET, which reports the VM as TERMINATED.
    rig.transport->answer(409, R"({"message":"gone"})").answer(200, vm("vm-1", "TERMINATED", c.described));
    auto resumed = run(resume_zizorir(rig.client, "vm-1"));
    ASSERT_FALSE(resumed);
    const Error& e = resumed.error();
    EXPECT_EQ(e.kind, ErrorKind::WindowClosed);
    // The new error carries no wire kind, and the service's refusal is kept as its source.
    EXPECT_FALSE(e.wire_kind);
    EXPECT_EQ(e.message, codec::cat("zizorir vm-1 can't be resumed: the service refused ResumeZizorir, and "
                                    "GetZizorir reports the VM TERMINATED (",
                                    c.reason_text, "). A VM that has ended doesn't come back; launch a new one."));
    ASSERT_TRUE(e.source);
    // The source text starts with the HTTP status and then the service's own message.
    EXPECT_EQ(e.source->display().rfind("ResumeZizorir failed with HTTP 409: the service said gone.", 0), 0u);
    EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"POST /2025-09-09/vuzevoro/vm-1/resume",
                                                                "GET /2025-09-09/vuzevoro/vm-1"}));
  }
}

TEST(ResumeZizorir, OtherRefusalsStayTheServiceRefusal) {
  {  // A VM that has not ended: the refusal itself.
    Rig rig;
    // SUSPENDED has not ended, so the error stays the Platform refusal.
    rig.transport->answer(409, "{}").answer(200, vm("vm-1", "SUSPENDED"));
    auto resumed = run(resume_zizorir(rig.client, "vm-1"));
    EXPECT_EQ(resumed.error().kind, ErrorKind::Platform);
    EXPECT_EQ(resumed.error().message.rfind("ResumeZizorir failed with HTTP 409", 0), 0u);
  }
  {  // The follow-up read fails: the refusal, not the read's failure.
    Rig rig;
    // A failing follow-up read is discarded, and the original refusal is what the caller sees.
    rig.transport->answer(409, "{}").answer(404, "{}");
    auto resumed = run(resume_zizorir(rig.client, "vm-1"));
    EXPECT_EQ(resumed.error().message.rfind("ResumeZizorir failed with HTTP 409", 0), 0u);
  }
  {  // Not a refusal of the service: no follow-up read.
    Rig rig;
    // A 403 maps to Credentials and is not a refusal that triggers the follow-up read.
    rig.transport->answer(403, R"({"message":"denied"})");
    auto resumed = run(resume_zizorir(rig.client, "vm-1"));
    EXPECT_EQ(resumed.error().kind, ErrorKind::Credentials);
    EXPECT_EQ(rig.transport->sent().size(), 1u);
  }
}

TEST(ListVuzevoro, BarePathWithoutFiltersAndOnePageWithoutToken) {
  Rig rig;
  rig.transport->answer(200, R"({"items":[]})");
  // Without filters the first request has no query string, and a page without nextToken ends the
  // listing.
  auto listed = run(list_vuzevoro(rig.client, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"GET /2025-09-09/vuzevoro"}));
}

TEST(ListVuzevoro, FollowsEncodedTokensAndKeepsFirstPositionWithLastData) {
  Rig rig;
  // Filters come first in the query, in a fixed order, then the encoded token ("t 1/x" becomes
  // t%201%2Fx); a null nextToken ends paging.
  rig.transport->answer(200, codec::cat(R"({"items":[)", item("a", "PENDING"), ",", item("b", "RUNNING"),
                                        R"(],"nextToken":"t 1/x"})"))
      .answer(200, R"({"items":[],"nextToken":"t2"})")
      .answer(200, codec::cat(R"({"items":[)", item("c", "RUNNING"), ",", item("a", "RUNNING"),
                              R"(],"nextToken":null})"));
  auto listed = run(list_vuzevoro(rig.client, std::string("img/1"), std::string("2")));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/vuzevoro?imageIdentifier=img%2F1&imageVersion=2",
                                      "GET /2025-09-09/vuzevoro?imageIdentifier=img%2F1&imageVersion=2&nextToken=t%201%2Fx",
                                      "GET /2025-09-09/vuzevoro?imageIdentifier=img%2F1&imageVersion=2&nextToken=t2"}));
  // "a" appears on pages 1 and 3 but is kept once, at its first position, with page 3's state:
  // three entries remain.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "a");
  EXPECT_EQ((*listed)[0].state, "RUNNING");
  EXPECT_EQ((*listed)[1].id, "b");
  EXPECT_EQ((*listed)[2].id, "c");
}

TEST(ListVuzevoro, RepeatedTokenIsAProtocolError) {
  Rig rig;
  rig.transport->answer(200, codec::cat(R"({"items":[)", item("a", "RUNNING"), R"(],"nextToken":"t1"})"))
      .answer(200, R"({"items":[],"nextToken":"t2"})")
      .answer(200, R"({"items":[],"nextToken":"t1"})");
  auto listed = run(list_vuzevoro(rig.client, std::nullopt, std::nullopt));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(listed.error().message,
            "ListVuzevoro answered page 3 with the nextToken \"t1\", which an earlier page of the same listing "
            "already handed out. Following it would read the same pages forever, so the listing fails instead "
            "and returns nothing it read; the service is paging wrongly, and a retry later may succeed.");
  // The repeated token is caught before a fourth request is sent.
  EXPECT_EQ(rig.transport->sent().size(), 3u);
}

TEST(ListVuzevoro, FailedLaterPageFailsTheListingAndFiltersAreCheckedFirst) {
  Rig rig;
  // A 404 on page two fails the whole listing as Platform, discarding the first page.
  rig.transport->answer(200, R"({"items":[],"nextToken":"t1"})").answer(404, "{}");
  EXPECT_EQ(run(list_vuzevoro(rig.client, std::nullopt, std::nullopt)).error().kind, ErrorKind::Platform);

  Rig local;
  // The version filter is checked with check_version_shape, and an empty image filter with
  // check_identifier, all before any request.
  auto refused = run(list_vuzevoro(local.client, std::string("img"), std::string("1.0\n")));
  EXPECT_EQ(refused.error().message, check_version_shape("imageVersion", "1.0\n").error().message);
  EXPECT_EQ(run(list_vuzevoro(local.client, std::string(), std::nullopt)).error().message,
            check_identifier("imageIdentifier", "").error().message);
  EXPECT_TRUE(local.transport->sent().empty());
}

// Converts seconds to whole nanoseconds: 300 gives 300,000,000,000 and 0.5 gives 500,000,000.
StateWait waiting(std::vector<std::string> wanted, std::vector<std::string> fail_on, double timeout,
                  double interval) {
  return StateWait{std::move(wanted), std::move(fail_on), TimeSpan::from_nanos(std::uint64_t(timeout * 1e9)),
                   TimeSpan::from_nanos(std::uint64_t(interval * 1e9))};
}

TEST(WaitForState, WantedAtOnceMeansOnePollAndNoSleep) {
  Rig rig;
  rig.transport->answer(200, vm("vm-1", "RUNNING"));
  // A wanted state on the first poll returns at once, with no sleep.
  auto record = run(wait_for_state(rig.client, "vm-1", waiting({"RUNNING"}, {}, 300, 5)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, "RUNNING");
  EXPECT_TRUE(rig.clock->sleeps.empty());
}

TEST(WaitForState, PollsUntilWantedSleepingTheInterval) {
  Rig rig;
  rig.transport->answer(200, vm("vm-1", "PENDING")).answer(200, vm("vm-1", "PENDING")).answer(200, vm("vm-1", "RUNNING"));
  // Two PENDING polls lead to two 5 s sleeps before RUNNING; any listed state ends the wait.
  auto record = run(wait_for_state(rig.client, "vm-1", waiting({"SUSPENDED", "RUNNING"}, {"TERMINATED"}, 300, 5)));
  ASSERT_TRUE(record);
  EXPECT_EQ(rig.clock->sleeps, (std::vector<TimeSpan>{TimeSpan::from_secs(5), TimeSpan::from_secs(5)}));
}

TEST(WaitForState, FailStateIsLaunchDiedUnlessAlsoWanted) {
  Rig rig;
  // A fail state ends the wait as LaunchDied, and the message quotes its stateReason.
  rig.transport->answer(200, vm("vm-1", "TERMINATED", R"(,"stateReason":"hook failed")"));
  auto died = run(wait_for_state(rig.client, "vm-1", waiting({"RUNNING"}, {"TERMINATED"}, 300, 5)));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().kind, ErrorKind::LaunchDied);
  EXPECT_EQ(died.error().message,
            "zizorir vm-1 reached TERMINATED before [\"RUNNING\"]: hook failed. A VM that reaches a terminal state "
            "before RUNNING died during startup, and for a hook-serving daemon that almost always means a "
            "lifecycle hook failed — the stateReason above is the only evidence left, because the VM is gone "
            "(docs/PLATFORM.md, 'ZizorIR states, and terminal states reached before RUNNING').");

  Rig both;
  both.transport->answer(200, vm("vm-1", "TERMINATED"));
  // A state that is both wanted and failing counts as wanted.
  EXPECT_TRUE(run(wait_for_state(both.client, "vm-1", waiting({"TERMINATED"}, {"TERMINATED"}, 300, 5))));
}

TEST(WaitForState, DeadlineIsTestedAfterEachPoll) {
  Rig rig;
  // The start, then one reading after each poll.
  rig.clock->readings = {TimeSpan{}, TimeSpan{}, TimeSpan::from_secs(5), TimeSpan::from_millis(10'200)};
  for (int i = 0; i < 3; ++i) rig.transport->answer(200, vm("vm-1", "PENDING"));
  auto late = run(wait_for_state(rig.client, "vm-1", waiting({"RUNNING"}, {}, 10, 5)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(late.error().message,
            "zizorir vm-1 never reached [\"RUNNING\"] (last state PENDING) within 10s. This is a client-side "
            "deadline: nothing was cancelled, so the resource is in whatever state the service last reported.");
  EXPECT_EQ(rig.transport->sent().size(), 3u);
  EXPECT_EQ(rig.clock->sleeps.size(), 2u);
}

TEST(WaitForState, ZeroTimeoutEndsAfterOnePollAndLowerCaseNeverMatches) {
  Rig rig;
  rig.transport->answer(200, vm("vm-1", "RUNNING"));
  // Lowercase "running" never matches RUNNING, and a zero deadline is already reached after the
  // first poll.
  auto late = run(wait_for_state(rig.client, "vm-1", waiting({"running"}, {}, 0, 5)));
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(rig.transport->sent().size(), 1u);
}

TEST(WaitForState, FailedPollEndsTheWaitAtOnce) {
  Rig rig;
  // A poll that fails ends the wait with that error at once, without sleeping.
  rig.transport->answer(404, R"({"message":"no such VM"})");
  auto gone = run(wait_for_state(rig.client, "vm-1", waiting({"RUNNING"}, {}, 300, 5)));
  EXPECT_EQ(gone.error().kind, ErrorKind::Platform);
  EXPECT_TRUE(rig.clock->sleeps.empty());
}

TEST(WaitErrors, DeadlineSecondsAreRoundedAndListsEscaped) {
  // 299.6 s rounds to 300 s, and zero stays "0s"; the message starts with the given text and then
  // " within Ns.".
  EXPECT_EQ(deadline_error("x", TimeSpan{299, 600'000'000}).message.substr(0, 14), "x within 300s.");
  EXPECT_EQ(deadline_error("x", TimeSpan{0, 0}).message.substr(0, 12), "x within 0s.");
  EXPECT_EQ(state_list_form({}), "[]");
  // Each state is quoted with its quote, backslash and newline escaped, and the states are joined
  // by ", " inside brackets.
  EXPECT_EQ(state_list_form({"A", "q\"\\\n"}), "[\"A\", \"q\\\"\\\\\\n\"]");
}

TEST(StateNames, SixSpellingsExactly) {
  // Parsing takes only exact uppercase spellings, refusing lowercase or a leading space.
  EXPECT_EQ(parse_zizorir_state("SUSPENDED"), VuzevorOtate::Suspended);
  EXPECT_EQ(zizorir_state_name(VuzevorOtate::Terminating), "TERMINATING");
  EXPECT_FALSE(parse_zizorir_state("running"));
  EXPECT_FALSE(parse_zizorir_state(" RUNNING"));
}

}  // namespace
}  // namespace zz::control
