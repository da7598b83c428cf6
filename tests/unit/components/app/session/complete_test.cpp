/*
 * Tests run_to_completion, which waits for an exec to finish and acks it, first streaming output
 * to a callback when one is given. daemon() builds a fake that routes by path: stream requests
 * replay scripted pieces, ack and kill get fixed answers, and everything else is a poll. The order
 * of paths each test records shows whether the call streamed, polled or killed. The Completion's
 * deadline and record show how it ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "components/app/session/complete.hpp"
#include "stream_script.hpp"

namespace zz::session::complete_test {
namespace {

using namespace testing;

const char* const kExited = R"({"exec_id":"x","phase":"exited"})";
// The ack answer carries the outcome, so the "out" checked later comes from the ack and not from
// the stream.
const char* const kAcked =
    R"({"exec_id":"x","phase":"acked","stdout":"out","stderr":"","truncated":false,"writers_may_be_alive":false,)"
    R"("exit_code":0,"signal":null,"timed_out":false})";

// A daemon whose exec is done: the stream (when asked for) delivers `pieces`, polls answer exited,
// acks answer the record, kills answer `killed`; `poll_status` replaces every poll's answer.
Rig daemon(std::vector<std::string> pieces, std::uint16_t poll_status = 200, const char* poll = kExited) {
  Rig rig;
  // The lambda holds its own copy of pieces and builds a new ScriptedBody for each stream request,
  // so every reconnect replays the same pieces from the start. A non-200 poll status answers "{}".
  rig.transport = std::make_shared<FakeTransport>([=](const DaemonRequest& r) -> Result<DaemonResponse> {
    if (r.path.find("/stream") != std::string::npos) {
      return DaemonResponse{200, {}, "", std::make_shared<ScriptedBody>(pieces)};
    }
    if (r.path.ends_with("/ack")) return DaemonResponse{200, {}, kAcked, nullptr};
    if (r.path.ends_with("/kill")) return DaemonResponse{200, {}, R"({"exec_id":"x","killed":true})", nullptr};
    return DaemonResponse{poll_status, {}, poll_status == 200 ? poll : "{}", nullptr};
  });
  return rig;
}

std::vector<std::string> paths_of(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.transport->sent()) out.push_back(r.path);
  return out;
}

// The stream settings start at offset 0 with reconnect on and a budget of 0 reconnects. In the
// deadline test the 1300 ms lower bound equals the 300 ms client timeout plus the last 1 s value.
CompletionSettings settings(TimeSpan client_timeout = TimeSpan::from_secs(30)) {
  return CompletionSettings{client_timeout, ExecStreamSettings{0, true, 0, false, TimeSpan::from_secs(60)},
                            TimeSpan::from_secs(1)};
}

// Each output's bytes are copied in. Returning true asks the stream to stop once stop_after
// outputs have arrived, and the default of 1000 is never reached here.
OutputCallback collecting(std::shared_ptr<std::vector<std::string>> got, std::size_t stop_after = 1000) {
  return [got, stop_after](OutputEvent e) -> boost::asio::awaitable<bool> {
    got->emplace_back(e.bytes.view());
    co_return got->size() >= stop_after;
  };
}

// With no callback the call only polls and acks, two requests in all.
TEST(RunToCompletion, WithoutACallbackNoStreamIsOpened) {
  Rig rig = daemon({});
  auto done = run(run_to_completion(ExecRef{"x", rig.session(false)}, settings()));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->deadline);
  EXPECT_EQ(done->record.outcome->stdout_text, "out");
  EXPECT_EQ(paths_of(rig), (std::vector<std::string>{"/v1/exec/x", "/v1/exec/x/ack"}));
}

// The exit event arrives on the stream within the deadline, so no poll is sent: one stream
// request, then the ack.
TEST(RunToCompletion, AnExitWithinTheDeadlineIsAckedOnceAndNothingElse) {
  Rig rig = daemon({output_frame("stdout", 0, "a") + output_frame("stderr", 1, "b") + kExit0});
  auto got = std::make_shared<std::vector<std::string>>();
  auto done = run(run_to_completion(ExecRef{"x", rig.session(false)}, settings(), collecting(got)));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(paths_of(rig), (std::vector<std::string>{"/v1/exec/x/stream?offset=0", "/v1/exec/x/ack"}));
}

// A callback that asks to stop after the first output ends the stream early. The call then polls
// the exec, which is the second path, and acks last.
TEST(RunToCompletion, AStopOrAStreamWithoutExitFallsBackToWaiting) {
  Rig stopped = daemon({output_frame("stdout", 0, "a") + output_frame("stdout", 1, "b") + kExit0});
  auto got = std::make_shared<std::vector<std::string>>();
  auto done = run(run_to_completion(ExecRef{"x", stopped.session(false)}, settings(), collecting(got, 1)));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"a"});
  EXPECT_EQ(paths_of(stopped).back(), "/v1/exec/x/ack");
  EXPECT_EQ(paths_of(stopped)[1], "/v1/exec/x");

  // The stream ends without an exit and the budget is 0 reconnects, so the stream gives up after
  // one connection and the call falls back to polling, with no deadline hit.
  Rig cut = daemon({output_frame("stdout", 0, "a")});  // no exit; the stream gives up at once
  auto done_cut = run(run_to_completion(ExecRef{"x", cut.session(false)}, settings(),
                                        collecting(std::make_shared<std::vector<std::string>>())));
  ASSERT_TRUE(done_cut.has_value());
  EXPECT_FALSE(done_cut->deadline);
}

// A budget of 2 reconnects allows three connections. Each replays the one output at offset 0 and
// is handed on, so three outputs arrive before the poll and the ack.
TEST(RunToCompletion, AStreamCutAfterEveryEventGivesUpPastItsBudgetThenWaits) {
  Rig cut = daemon({output_frame("stdout", 0, "a")});  // every connection: one event, then the end
  CompletionSettings s = settings();
  s.stream.max_reconnects = 2;
  auto got = std::make_shared<std::vector<std::string>>();
  auto done = run(run_to_completion(ExecRef{"x", cut.session(false)}, s, collecting(got)));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->deadline);
  EXPECT_EQ(got->size(), 3u);
  const auto paths = paths_of(cut);
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.find("/stream") != std::string::npos; }), 3);
  EXPECT_EQ(paths.back(), "/v1/exec/x/ack");
}

// Every poll says running, so the 300 ms client deadline passes. Exactly one kill is sent, the
// final ack fails, and the record stays the running one with no outcome.
TEST(RunToCompletion, TheClientDeadlineKillsAndCollectsOrMakesTheRecordUp) {
  const char* running = R"({"exec_id":"x","phase":"running"})";
  Rig slow = daemon({}, 200, running);
  const auto started = std::chrono::steady_clock::now();
  auto done = run(run_to_completion(ExecRef{"x", slow.session(false)}, settings(TimeSpan::from_millis(300))));
  ASSERT_TRUE(done.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
  ASSERT_TRUE(done->deadline);
  EXPECT_EQ(done->deadline->client_timeout.to_chrono(), std::chrono::milliseconds(300));
  EXPECT_EQ(done->deadline->kill_outcome.kind, KillOutcomeKind::Killed);
  ASSERT_TRUE(done->deadline->final_ack_failure);
  EXPECT_EQ(done->record.phase, ExecPhase::Running);
  EXPECT_FALSE(done->record.outcome);
  const auto paths = paths_of(slow);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v1/exec/x/kill"), 1);
}

// A 401 on the poll ends the call as a Credentials error, and no kill is sent even though the exec
// was never acked.
TEST(RunToCompletion, ANonRetryableFailureWhileWaitingEndsTheCallWithoutAKill) {
  Rig denied = daemon({}, 401);
  auto done = run(run_to_completion(ExecRef{"x", denied.session(false)}, settings()));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Credentials);
  for (const auto& path : paths_of(denied)) EXPECT_FALSE(path.ends_with("/kill"));
}

}  // namespace
}  // namespace zz::session::complete_test
