/*
 * Tests call_control, which sends one control request through a transport and retries retryable
 * outcomes with jittered, growing delays. call_control_with_hooks takes the sleep and the jitter
 * source as hooks. RecordedWaits uses them to record every delay instantly with a fixed jitter
 * fraction, while FakeTransport replays scripted answers and keeps each request it received. The
 * tests cover which statuses end the call, which are retried and how often, and the messages built
 * from a status and body. They also cover statuses the caller accepts as answers and how transport
 * errors pass through.
 */
#include "components/app/control/call/call_control.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/retry/schedule.hpp"
#include "fake_transport.hpp"
#include "platform/runtime/block_on.hpp"

namespace zz::control {
namespace {

using testing::FakeTransport;

// Records the delays instead of waiting them, and draws a fixed jitter fraction.
struct RecordedWaits {
  // Shared so the hook lambdas and the test read the same list after hooks() copies the pointer
  // into them.
  std::shared_ptr<std::vector<TimeSpan>> slept = std::make_shared<std::vector<TimeSpan>>();

  // Stands in for a timer: it records the span and completes at once, so retry tests take no real
  // time.
  static boost::asio::awaitable<void> record(std::shared_ptr<std::vector<TimeSpan>> into, TimeSpan span) {
    into->push_back(span);
    co_return;
  }
  // Each call makes fresh hooks bound to the shared list; the jitter source always returns the
  // given fraction.
  retry::RetryHooks hooks(double fraction = 0.5) const {
    auto into = slept;
    return retry::RetryHooks{[into](TimeSpan span) { return record(into, span); },
                      [fraction] { return retry::JitterSource([fraction] { return fraction; }); }};
  }
};

// A GET with no body, used by most tests.
ControlRequest get_request() { return ControlRequest{"/2025-09-09/zizorirs/z-1", std::nullopt, "GetZizorir", ControlMethod::Get}; }

Result<ControlResponse> run(std::shared_ptr<FakeTransport> t, RecordedWaits& waits, std::vector<std::uint16_t> accepted = {},
                            ControlRequest request = get_request()) {
  // Runs the hooked call to completion and returns its result; accepted lists statuses to be
  // returned as answers instead of errors.
  return rt::block_on(call_control_with_hooks(t, std::move(request), std::move(accepted), waits.hooks()));
}

TEST(CallControl, SuccessStatusesEndAtTheFirstAttempt) {
  // Any status from 200 to 299 returns the response on the first try with no sleep.
  for (std::uint16_t status : {200, 204, 299}) {
    auto t = std::make_shared<FakeTransport>();
    t->answer(status, "{\"ok\":true}");
    RecordedWaits waits;
    auto r = run(t, waits);
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_EQ(t->requests.size(), 1u);
    EXPECT_TRUE(waits.slept->empty());
  }
}

TEST(CallControl, EachAttemptGetsItsOwnCopyOfTheRequest) {
  auto t = std::make_shared<FakeTransport>();
  t->answer(503);
  t->answer(200);
  RecordedWaits waits;
  ControlRequest req{"/2025-09-09/zizorirs/z-1/suspend", std::string("{}"), "SuspendZizorir", ControlMethod::Post};
  // Both attempts must carry the same path, body, operation name and method, so a retry never
  // sends an emptied request.
  ASSERT_TRUE(run(t, waits, {}, std::move(req)));
  ASSERT_EQ(t->requests.size(), 2u);
  for (const auto& sent : t->requests) {
    EXPECT_EQ(sent.path, "/2025-09-09/zizorirs/z-1/suspend");
    EXPECT_EQ(sent.body, std::optional<std::string>("{}"));
    EXPECT_STREQ(sent.operation, "SuspendZizorir");
    EXPECT_EQ(sent.method, ControlMethod::Post);
  }
}

TEST(CallControl, A300IsAnUnmodeledStatusAndNotRetried) {
  auto t = std::make_shared<FakeTransport>();
  t->answer(300);
  RecordedWaits waits;
  auto r = run(t, waits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Platform);
  // The message names the operation and status, notes the absent body message, and lists the
  // statuses the service model declares.
  EXPECT_EQ(r.error().message,
            "GetZizorir failed with HTTP 300: the service sent no message. an unmodeled status: the service model "
            "declares 400, 402, 403, 404, 409, 429, and 500 for these operations.");
  EXPECT_EQ(t->requests.size(), 1u);
}

TEST(CallControl, A503SixTimesEndsAfterSixAttemptsAndFiveSleeps) {
  auto t = std::make_shared<FakeTransport>();
  for (int i = 0; i < 5; ++i) t->answer(503);
  t->answer(503, "{\"message\":\"sixth\"}");
  // A seventh answer is queued to show the call stops at six attempts.
  t->answer(200);  // never reached
  RecordedWaits waits;
  auto r = run(t, waits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(r.error().message,
            "GetZizorir failed with HTTP 503: the service said sixth. InternalServerException — a service fault, retry "
            "the identical request.");
  EXPECT_EQ(t->requests.size(), 6u);
  // Jitter fraction 0.5: each delay is one and a half times its base.
  std::vector<TimeSpan> expected = {TimeSpan::from_nanos(300'000'000), TimeSpan::from_nanos(600'000'009),
                                    TimeSpan::from_nanos(1'200'000'018), TimeSpan::from_nanos(2'400'000'036),
                                    TimeSpan::from_nanos(4'800'000'072)};
  // The first base is 200 ms, giving 300 ms, and each later base roughly doubles, so there are
  // five delays for six attempts.
  EXPECT_EQ(*waits.slept, expected);
}

TEST(CallControl, A503ThenA200ReturnsThe200AfterOneSleep) {
  auto t = std::make_shared<FakeTransport>();
  t->answer(503);
  t->answer(200, "done");
  RecordedWaits waits;
  auto r = run(t, waits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  ASSERT_EQ(waits.slept->size(), 1u);
  // Only one wait happens before the successful second attempt.
  EXPECT_EQ((*waits.slept)[0], TimeSpan::from_millis(300));
}

TEST(CallControl, OnlyRetryableFailuresAreRetried) {
  struct Row {
    std::uint16_t status;
    std::size_t attempts;
  };
  // 429 and 500, like 503, are retried up to six attempts; the other declared 4xx statuses and an
  // undeclared 418 fail after one.
  for (Row row : {Row{400, 1}, Row{402, 1}, Row{403, 1}, Row{404, 1}, Row{409, 1}, Row{429, 6}, Row{500, 6}, Row{418, 1}}) {
    auto t = std::make_shared<FakeTransport>();
    t->answer_always(row.status);
    RecordedWaits waits;
    auto r = run(t, waits);
    ASSERT_FALSE(r);
    EXPECT_EQ(t->requests.size(), row.attempts) << row.status;
    EXPECT_EQ(waits.slept->size(), row.attempts - 1) << row.status;
  }
}

TEST(CallControl, TransportFailuresPassThroughUnchanged) {
  auto t = std::make_shared<FakeTransport>();
  // A non-retryable transport error returns as is after one attempt, while a Retryable one is
  // retried like a 503.
  t->answer_error(ErrorKind::Credentials, "could not resolve credentials for GetZizorir: none");
  RecordedWaits waits;
  auto r = run(t, waits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Credentials);
  EXPECT_EQ(r.error().message, "could not resolve credentials for GetZizorir: none");
  EXPECT_EQ(t->requests.size(), 1u);

  auto t2 = std::make_shared<FakeTransport>();
  t2->answer_error(ErrorKind::Retryable, "the GetZizorir request to x did not complete: reset");
  t2->answer(200);
  RecordedWaits waits2;
  ASSERT_TRUE(run(t2, waits2));
  EXPECT_EQ(t2->requests.size(), 2u);
}

TEST(CallControl, AcceptedStatusesAreAnswers) {
  auto t = std::make_shared<FakeTransport>();
  t->answer(404, "{\"message\":\"no such image\"}");
  RecordedWaits waits;
  // A status in the accepted list returns as a response with its body; the list exempts only those
  // statuses, so 409 still fails with its exception name.
  auto r = run(t, waits, {404});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"message\":\"no such image\"}");

  auto t2 = std::make_shared<FakeTransport>();
  t2->answer(409);
  auto r2 = run(t2, waits, {404});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, ErrorKind::Platform);
  EXPECT_NE(r2.error().message.find("ConflictException"), std::string::npos);
}

TEST(CallControl, PostEmptyBodyRequest) {
  // The helper builds a POST whose body is "{}".
  ControlRequest r = post_empty_body_request("/2025-09-09/zizorirs/z-1/resume", "ResumeZizorir");
  EXPECT_EQ(r.path, "/2025-09-09/zizorirs/z-1/resume");
  EXPECT_EQ(r.body, std::optional<std::string>("{}"));
  EXPECT_STREQ(r.operation, "ResumeZizorir");
  EXPECT_EQ(r.method, ControlMethod::Post);
}

// The one test that waits for real: the public entry point sleeps on the runtime's timer.
TEST(CallControl, PublicCallSleepsOnTheRuntimeTimer) {
  auto t = std::make_shared<FakeTransport>();
  t->answer(503);
  t->answer(200);
  // With no hooks the retry sleeps on the real timer, so this test takes real time.
  auto r = rt::block_on(call_control(t, get_request()));
  ASSERT_TRUE(r);
  EXPECT_EQ(t->requests.size(), 2u);
}

}  // namespace
}  // namespace zz::control
