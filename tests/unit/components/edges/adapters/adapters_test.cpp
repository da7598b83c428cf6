/*
 * Tests the system edge adapters. It covers converting epoch seconds to UTC dates and the upper
 * limit of that conversion, the epoch fallback for today's date, `RuntimeClock` timing and
 * sleeping, `OsEntropy` filling and seeding, and the `SystemAdapters` facade. Warnings are checked
 * by temporarily pointing file descriptor 2 at a pipe. Transport tests change the process
 * environment around a single call and restore it before asserting.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "components/edges/adapters/os_entropy.hpp"
#include "components/edges/adapters/runtime_clock.hpp"
#include "components/edges/adapters/system_adapters.hpp"
#include "components/edges/session/http_daemon_transport.hpp"
#include "platform/runtime/block_on.hpp"

namespace zz::adapters {
namespace {

using std::chrono::system_clock;

// --- dates ---

struct DateCase {
  // Seconds after the Unix epoch and the UTC date they must convert to.
  std::uint64_t secs;
  CalendarDate date;
};

// The cases cover both sides of the first midnight (86399 and 86400 s), a leap day, and the last
// second of 9999-12-31.
TEST(UtcDate, EdgesOfTheRange) {
  const DateCase cases[] = {
      {0, {1970, 1, 1}},
      {86'399, {1970, 1, 1}},
      {86'400, {1970, 1, 2}},
      {951'782'400, {2000, 2, 29}},
      {253'402'300'799, {9999, 12, 31}},
  };
  for (const auto& c : cases) {
    auto date = utc_date_at(c.secs);
    ASSERT_TRUE(date.has_value()) << c.secs;
    EXPECT_EQ(*date, c.date) << c.secs;
  }
}

TEST(UtcDate, PastTheLastDatableDayIsRefused) {
  // The first value is one second past the last datable second. The second is large enough to be
  // milliseconds, which the message hints at.
  for (std::uint64_t secs : {253'402'300'800ull, 1'700'000'000'000ull}) {
    auto date = utc_date_at(secs);
    ASSERT_FALSE(date.has_value());
    // The refusal is a plain `InvalidArg`, with no wire kind and no wrapped cause.
    EXPECT_EQ(date.error().kind, ErrorKind::InvalidArg);
    EXPECT_FALSE(date.error().wire_kind.has_value());
    EXPECT_EQ(date.error().source, nullptr);
    EXPECT_EQ(date.error().message,
              std::to_string(secs) +
                  " seconds after the Unix epoch is past 9999-12-31, the last day a rate table can be dated. "
                  "A time in milliseconds looks like this: pass whole seconds");
  }
}

// A clock stopped at a given wall time.
class StoppedClock final : public Clock {
 public:
  explicit StoppedClock(std::uint64_t secs) : secs_(secs) {}
  std::string debug() const override { return "StoppedClock"; }
  // `elapsed` is always zero and `sleep` returns at once. `today_utc` goes through `utc_date_at`,
  // so an out-of-range time yields an error.
  TimeSpan elapsed() override { return {}; }
  boost::asio::awaitable<void> sleep(TimeSpan) override { co_return; }
  TimeSpan unix_now() override { return {secs_, 0}; }
  Result<CalendarDate> today_utc() override { return utc_date_at(secs_); }

 private:
  std::uint64_t secs_;
};

// `today_utc_or_epoch` uses the clock's date and substitutes 1970-01-01 only when the clock
// returns an error.
TEST(TodayUtcOrEpoch, FallsBackToTheEpochWhenTheClockCannotDateToday) {
  StoppedClock far(253'402'300'800);
  EXPECT_EQ(today_utc_or_epoch(far), (CalendarDate{1970, 1, 1}));
  StoppedClock leap(951'782'400);
  EXPECT_EQ(today_utc_or_epoch(leap), (CalendarDate{2000, 2, 29}));
  // The system clock is well inside the range.
  EXPECT_GE(today_utc_or_epoch().year, 2024);
}

// --- clock ---

TEST(RuntimeClock, WallClockAtOrBeforeTheEpochGivesZero) {
  // Times at or before the epoch clamp to zero rather than going negative. 1500 ms splits into 1 s
  // and 500000000 ns.
  EXPECT_EQ(unix_time_of(system_clock::time_point{}), TimeSpan{});
  EXPECT_EQ(unix_time_of(system_clock::time_point{} - std::chrono::seconds(5)), TimeSpan{});
  EXPECT_EQ(unix_time_of(system_clock::time_point{} + std::chrono::milliseconds(1500)), (TimeSpan{1, 500'000'000}));
}

TEST(RuntimeClock, ElapsedStartsNearZeroGrowsAndNeverGoesNegative) {
  RuntimeClock clock;
  const auto first = clock.elapsed();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto second = clock.elapsed();
  EXPECT_LT(first, TimeSpan::from_secs(1));
  EXPECT_GT(second, first);
  // A base an hour in the future would make elapsed negative, so it saturates to zero.
  RuntimeClock future(TimeSpan{monotonic_now().secs + 3600, 0});
  EXPECT_EQ(future.elapsed(), TimeSpan{});
  // 100 ns minus 200 ns borrows one second: (5 s, 100 ns) − (3 s, 200 ns) = 1 s and 999999900 ns.
  EXPECT_EQ(saturating_sub({5, 100}, {3, 200}), (TimeSpan{1, 999'999'900}));
}

TEST(RuntimeClock, DebugFormNamesTheBase) {
  RuntimeClock clock(TimeSpan{12, 345});
  EXPECT_EQ(clock.debug(), "RuntimeClock { base: Instant { secs: 12, nanos: 345 } }");
}

TEST(RuntimeClock, SleepsOnTheSharedRuntime) {
  RuntimeClock clock;
  // `block_on` drives the sleep coroutine to completion on the shared runtime before `elapsed` is
  // read.
  rt::block_on(clock.sleep(TimeSpan::from_millis(5)));
  EXPECT_GE(clock.elapsed(), TimeSpan::from_millis(5));
  EXPECT_TRUE(clock.today_utc().has_value());
}

// --- entropy ---

TEST(OsEntropy, FillsEveryByteAndAcceptsAnEmptyBuffer) {
  OsEntropy entropy;
  // An empty span is accepted and still reports success.
  EXPECT_TRUE(entropy.fill({}).has_value());
  std::array<std::uint8_t, 4096> big{};
  ASSERT_TRUE(entropy.fill(big).has_value());
  int zeros = 0;
  for (auto b : big) zeros += b == 0;
  // 4096 bytes / 256 values gives about 16 zero bytes; the bound of 64 leaves room for chance.
  EXPECT_LT(zeros, 64);  // about 16 expected; all-zero would mean nothing was written
  EXPECT_EQ(entropy.debug(), "OsEntropy");
}

TEST(OsEntropy, SeedsAre32FreshBytes) {
  OsEntropy entropy;
  auto a = entropy.seed();
  auto b = entropy.seed();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two seeds drawn in a row must differ.
  EXPECT_NE(*a, *b);
}

// --- adapters ---

// Everything written to file descriptor 2 while `write` runs.
template <class F>
std::string captured_stderr(F write) {
  // Output goes through a pipe that is read only after `write` returns, so everything written must
  // fit in the pipe's buffer.
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  // Flushing first keeps stdio data buffered earlier from landing in the pipe.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(pipe_fds[1], STDERR_FILENO);
  // After this close, fd 2 holds the only write end. Once fd 2 is restored, `read` sees end of
  // file instead of blocking.
  close(pipe_fds[1]);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  // Reads until end of file (0) or an error (negative).
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  return out;
}

TEST(SystemAdapters, WarnWritesTheMessageAndOneNewline) {
  SystemAdapters adapters;
  // Even an empty message produces its newline.
  EXPECT_EQ(captured_stderr([&] { adapters.warn(""); }), "\n");
  EXPECT_EQ(captured_stderr([&] { adapters.warn("sandbox dropped with a live VM"); }),
            "sandbox dropped with a live VM\n");
}

// 4 threads × 20 calls give 80 identical 301-byte lines. Every line is the same, so thread order
// cannot matter, but any split or interleaved line breaks the exact comparison.
TEST(SystemAdapters, ConcurrentWarningsKeepTheirLinesWhole) {
  SystemAdapters adapters;
  const std::string line(300, 'w');
  const auto out = captured_stderr([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) adapters.warn(line);
      });
    }
    for (auto& t : threads) t.join();
  });
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += line + "\n";
  EXPECT_EQ(out, expected);
}

TEST(SystemAdapters, WarnOnAClosedStandardErrorIsSilent) {
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  // With fd 2 closed, `warn` must return without failing. fd 2 is restored right after.
  close(STDERR_FILENO);
  SystemAdapters().warn("lost");
  dup2(saved, STDERR_FILENO);
  close(saved);
  SUCCEED();  // reaching here is the point: no failure, no crash
}

// Each `clock()` call builds a `RuntimeClock` based near its creation, so elapsed starts under a
// second.
TEST(SystemAdapters, HandsOutAFreshClock) {
  SystemAdapters adapters;
  auto clock = adapters.clock();
  EXPECT_EQ(clock->debug().rfind("RuntimeClock { base: ", 0), 0u);
  EXPECT_LT(clock->elapsed(), TimeSpan::from_secs(1));
  EXPECT_EQ(adapters.debug(), "SystemAdapters");
}

// A default-built `SystemAdapters` has no AWS client factory. `aws_services` therefore fails as
// `Unexpected` and names the requested region.
TEST(SystemAdapters, WithoutAnAwsFactoryHandOutNoAwsServices) {
  SystemAdapters adapters;
  auto made = rt::block_on(adapters.aws_services(Region::us_east_1()));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(made.error().message,
            "no S3 and STS client can be made here: these system adapters were built without one, so "
            "the client of us-east-1 cannot be handed out");
}

// --- daemon transport ---

TEST(SystemAdaptersDaemonTransport, FormsTheBaseUrlAndReportsAClientThatCannotBeBuilt) {
  SystemAdapters adapters;
  struct Case {
    const char* endpoint;
    const char* base;
  };
  for (const Case& c : {Case{"vm.example", "https://vm.example"}, Case{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                        Case{"https://vm.example//", "https://vm.example"}}) {
    auto transport = adapters.daemon_transport(c.endpoint, TimeSpan::from_secs(60));
    ASSERT_TRUE(transport) << transport.error().message;
    EXPECT_EQ(dynamic_cast<session::HttpDaemonTransport&>(**transport).base(), c.base);
  }
  ::setenv("AWS_CA_BUNDLE", "/nonexistent/zz-ca.pem", 1);
  auto refused = adapters.daemon_transport("vm.example", TimeSpan::from_secs(60));
  // A plain-HTTP daemon loads no trust store, so the bundle is not read until an https request.
  auto plain = adapters.daemon_transport("http://127.0.0.1:9", TimeSpan::from_secs(60));
  ::unsetenv("AWS_CA_BUNDLE");
  EXPECT_TRUE(plain) << plain.error().message;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unexpected);
  EXPECT_TRUE(refused.error().message.starts_with("could not build an HTTP client: ")) << refused.error().message;
  // The HTTP client's build failure is kept as the error's source.
  EXPECT_NE(refused.error().source, nullptr);
}

}  // namespace
}  // namespace zz::adapters
