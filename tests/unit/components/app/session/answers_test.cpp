/*
 * Tests the readers for daemon answers: the health document, the success rule of a hook handler's
 * outcome, the process-group listing and exec id formatting. Most cases hand a JSON body straight
 * to a reader and pair it with whether it must read. Others go through a Rig whose FakeTransport
 * lambda answers every request with one fixed body, to check how the session call wraps a read
 * failure and which headers it sends.
 */
#include <gtest/gtest.h>

#include "components/app/session/exec_id.hpp"
#include "components/app/session/health.hpp"
#include "components/app/session/procs.hpp"
#include "components/app/session/request_road.hpp"
#include "fake_daemon.hpp"

namespace zz::session {
namespace {

using namespace testing;

// These are the members each health body in these tests carries, so every case varies only the
// member it appends.
const std::string kRequired = R"("version":"0.9","bootstrapped":true,"identity_degraded":false,"identity_repaired":true)";

// An empty extra adds no comma: health_with("") yields just the required members, while
// health_with("\"execs\":3") yields them followed by ,"execs":3.
std::string health_with(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

// Members the body leaves out come back as defaults: false, zero, empty lists, and no disk or
// image_env_keys.
TEST(HealthReader, FillsWhatTheDaemonLeavesOut) {
  auto h = read_health(health_with(""));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->version, "0.9");
  EXPECT_FALSE(h->busy);
  EXPECT_EQ(h->execs, 0u);
  EXPECT_TRUE(h->hooks.empty());
  EXPECT_EQ(h->hooks_dropped, 0u);
  EXPECT_TRUE(h->identity_steps.empty());
  EXPECT_FALSE(h->disk);
  EXPECT_FALSE(h->image_env_keys);
}

// The cases fix these rules. Null reads only for disk and image_env_keys and is refused for busy,
// hooks, identity_steps and hooks_dropped. An empty disk object fails because its members are
// required. execs must be a non-negative integer. A duplicated key fails, while unknown members
// are ignored however deep. exit_code must fit a signed 32-bit integer, so 2147483648 fails and
// -2147483648 reads. A handler may be absent, but a fractional signal or a null timed_out fails.
TEST(HealthReader, TellsNullFromAbsentAndRefusesBadNumbers) {
  struct Case {
    std::string extra;
    bool reads;
  };
  const Case cases[] = {
      {R"("disk":null)", true},
      {R"("disk":{})", false},
      {R"("disk":{"available_bytes":0,"reserve_bytes":0,"under_pressure":false})", true},
      {R"("execs":-1)", false},
      {R"("execs":1.5)", false},
      {R"("execs":3)", true},
      {R"("busy":null)", false},
      {R"("hooks":null)", false},
      {R"("identity_steps":null)", false},
      {R"("hooks_dropped":null)", false},
      {R"("image_env_keys":null)", true},
      {R"("unknown":{"deep":[1,2]})", true},
      {R"("execs":1,"execs":2)", false},
      {R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"exit_code":-1,"duration_ms":5}}])", true},
      {R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"exit_code":2147483648,"duration_ms":5}}])", false},
      {R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"exit_code":-2147483648,"duration_ms":5}}])", true},
      {R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"signal":1.0,"duration_ms":5}}])", false},
      {R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"timed_out":null,"duration_ms":5}}])", false},
      {R"("hooks":[{"hook":"ready","fired_at":17}])", true},
  };
  for (const Case& c : cases) {
    auto h = read_health(health_with(c.extra));
    // The read error's text is appended so that a mismatching case shows why it read or failed.
    EXPECT_EQ(h.has_value(), c.reads) << c.extra << (h ? "" : " -> " + h.error().text());
  }
  auto disk = read_health(health_with(R"("disk":{"available_bytes":0,"reserve_bytes":7,"under_pressure":true})"));
  ASSERT_TRUE(disk && disk->disk);
  EXPECT_EQ(disk->disk->reserve_bytes, 7u);
  // The lowest 32-bit exit code survives intact, and an absent timed_out reads as false.
  auto negative = read_health(health_with(R"("hooks":[{"hook":"ready","fired_at":17,"handler":{"exit_code":-2147483648,"duration_ms":5}}])"));
  EXPECT_EQ(negative->hooks[0].handler->exit_code, -2147483648LL);
  EXPECT_FALSE(negative->hooks[0].handler->timed_out);
}

// A complete document followed by extra text still fails the read. get_health reports it as a
// Protocol error: the request line goes in front, a schema hint goes at the end, and the
// underlying error is kept as source.
TEST(HealthReader, AnswerWithTrailingTextIsAProtocolError) {
  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{200, {}, health_with("") + " trailing", nullptr};
  });
  auto h = run(get_health(rig.session(false)));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(h.error().wire_kind, WireKind::ProtocolError);
  EXPECT_TRUE(h.error().message.starts_with("GET /v1/health answered a body this client cannot read: "));
  EXPECT_TRUE(h.error().message.ends_with("; check /v1/schema for the daemon's protocol version"));
  EXPECT_NE(h.error().source, nullptr);
}

// succeeded needs an exit code of exactly 0, no timeout and no error. A signal next to exit 0
// still succeeds, while a missing exit code fails.
TEST(HandlerOutcome, SucceedsOnlyOnExitZeroInTimeWithoutError) {
  struct Case {
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> signal;
    bool timed_out;
    std::optional<std::string> error;
    bool succeeded;
  };
  const Case cases[] = {
      {0, std::nullopt, false, std::nullopt, true},  {0, 9, false, std::nullopt, true},
      {0, std::nullopt, true, std::nullopt, false},  {0, std::nullopt, false, "not executable", false},
      {std::nullopt, std::nullopt, false, std::nullopt, false}, {1, std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Fields in order: exit code, signal, timed_out, a duration of 1, error.
    HandlerOutcome o{c.exit_code, c.signal, c.timed_out, 1, c.error};
    EXPECT_EQ(o.succeeded(), c.succeeded);
  }
}

// pgid may be null or left out, but pgid and pids must fit unsigned 32 bits, so 4294967295 reads
// while 4294967296 and -1 fail. started_at must be present and an integer, extra members are
// ignored, and a body without procs fails.
TEST(ProcsReader, ReadsGroupsAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string body;
    bool reads;
  };
  const Case cases[] = {
      {R"({"procs":[]})", true},
      {R"({"procs":[],"extra":1})", true},
      {R"({"procs":[{"exec_id":"x","pgid":null,"started_at":1,"child_exited":true,"reap":false,"pids":[]}]})", true},
      {R"({"procs":[{"exec_id":"x","started_at":1,"child_exited":true,"reap":false,"pids":[],"more":0}]})", true},
      {R"({"procs":[{"exec_id":"x","pgid":4294967295,"started_at":1,"child_exited":true,"reap":false,"pids":[4294967295]}]})", true},
      {R"({"procs":[{"exec_id":"x","pgid":7,"started_at":1,"child_exited":true,"reap":false,"pids":[4294967296]}]})", false},
      {R"({"procs":[{"exec_id":"x","pgid":-1,"started_at":1,"child_exited":true,"reap":false,"pids":[]}]})", false},
      {R"({"procs":[{"exec_id":"x","pgid":7,"started_at":1.0,"child_exited":true,"reap":false,"pids":[]}]})", false},
      {R"({"procs":[{"exec_id":"x","pgid":7,"child_exited":true,"reap":false,"pids":[]}]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto read = json::read_document<ProcsResponse>(c.body);
    EXPECT_EQ(read.has_value(), c.reads) << c.body;
  }

  Rig rig;
  rig.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{200, {}, R"({"procs":[{"exec_id":"a","pgid":4,"started_at":9,"child_exited":false,"reap":true,"pids":[4,5]}]})", nullptr};
  });
  auto procs = run(list_procs(rig.session(false)));
  ASSERT_TRUE(procs);
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].pids, (std::vector<std::uint32_t>{4, 5}));
  // list_procs sends the session's agent token as a bearer Authorization header.
  EXPECT_EQ(header(rig.transport->sent()[0], "Authorization"), "Bearer agent-secret");

  Rig missing;
  missing.transport = std::make_shared<FakeTransport>([](const DaemonRequest&) -> Result<DaemonResponse> {
    return DaemonResponse{200, {}, R"({"procs":[{"exec_id":"a","child_exited":false,"reap":true,"pids":[]}]})", nullptr};
  });
  auto unreadable = run(list_procs(missing.session(false)));
  ASSERT_FALSE(unreadable);
  // The reader's message names the missing field, and list_procs passes it through.
  EXPECT_NE(unreadable.error().message.find("missing field `started_at`"), std::string::npos);
}

// An exec id is "x-" plus 16 zero-padded lowercase hex digits. new_exec_id puts the clock value in
// the low 40 bits and a per-process counter above them. With the clock at TimeSpan{1, 5} both ids
// carry 1,000,000,005 in the low bits, and the counter part grows by exactly one between the two
// calls.
TEST(ExecIds, SixteenHexDigitsMixedWithTheProcessCounter) {
  EXPECT_EQ(format_exec_id(0), "x-0000000000000000");
  EXPECT_EQ(format_exec_id(0xdeadbeefULL), "x-00000000deadbeef");
  HandClock clock;
  clock.unix_ = TimeSpan{1, 5};
  const std::string a = new_exec_id(clock);
  const std::string b = new_exec_id(clock);
  ASSERT_EQ(a.size(), 18u);
  EXPECT_NE(a, b);
  // The clock part stays; only the counter bits above bit 40 differ.
  const std::uint64_t na = std::stoull(a.substr(2), nullptr, 16);
  const std::uint64_t nb = std::stoull(b.substr(2), nullptr, 16);
  EXPECT_EQ(na & ((1ULL << 40) - 1), 1'000'000'005ULL);
  EXPECT_EQ(nb & ((1ULL << 40) - 1), 1'000'000'005ULL);
  EXPECT_EQ(nb >> 40, (na >> 40) + 1);
}

}  // namespace
}  // namespace zz::session
