// The pool as calls see it: connections kept once warm, the per-origin cap under a crowd, calls in
// line served as connections come back, streams outside the cap, and a wait that is cancelled.
#include "platform/net/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "io_threads.hpp"
#include "platform/net/http_client.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::IoThreads;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;

class PoolTest : public ::testing::Test {
 protected:
  HttpClient client(std::size_t cap) {
    HttpClientOptions options;
    options.pool.max_exchanges_per_origin = cap;
    auto c = HttpClient::create(io.executor(), options);
    EXPECT_TRUE(c);
    return *c;
  }
  // `n` calls at once; the number that succeeded.
  int burst(const HttpClient& c, const std::string& url, int n) {
    std::vector<std::future<NetResult<FullResponse>>> calls;
    for (int i = 0; i < n; ++i) {
      HttpRequest r;
      r.url = url;
      calls.push_back(asio::co_spawn(io.executor(), c.fetch(std::move(r), 1 << 16), asio::use_future));
    }
    int ok = 0;
    for (auto& f : calls) {
      auto res = f.get();
      EXPECT_TRUE(res) << res.error().text;
      ok += res && res->body == "ok";
    }
    return ok;
  }
  IoThreads io;
};

TEST_F(PoolTest, AWarmPoolKeepsAsManyConnectionsAsWereInFlight) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("ok").with_delay(20ms); });
  auto c = client(256);
  EXPECT_EQ(burst(c, server.base_url() + "/a", 40), 40);
  EXPECT_EQ(server.connections(), 40);
  EXPECT_EQ(c.idle_connections(server.base_url()), 40u);
  // The same crowd again, and a smaller one: no new connection.
  EXPECT_EQ(burst(c, server.base_url() + "/b", 40), 40);
  EXPECT_EQ(burst(c, server.base_url() + "/c", 10), 10);
  EXPECT_EQ(server.connections(), 40);
}

TEST_F(PoolTest, ACrowdBeyondTheCapWaitsInLineInsteadOfOpeningSockets) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("ok").with_delay(1ms); });
  auto c = client(16);
  EXPECT_EQ(burst(c, server.base_url() + "/", 1000), 1000);
  EXPECT_EQ(server.connections(), 16);
  EXPECT_EQ(burst(c, server.base_url() + "/", 1000), 1000);
  EXPECT_EQ(server.connections(), 16);
  EXPECT_EQ(c.idle_connections(server.base_url()), 16u);
}

TEST_F(PoolTest, AConnectionThatCannotBeKeptLetsTheNextCallInLineOpenOne) {
  std::atomic<int> answered{0};
  TestServer server([&](const ReceivedRequest&) {
    Reply reply = Reply().with_body("ok").with_delay(5ms);
    return ++answered <= 2 ? reply.with_close() : reply;
  });
  auto c = client(1);
  EXPECT_EQ(burst(c, server.base_url() + "/", 4), 4);
  // One at a time: the two closing answers cost a connection each, and the third one served the rest.
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(c.idle_connections(server.base_url()), 1u);
}

TEST_F(PoolTest, OpenStreamsDoNotHoldUpShortCalls) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/events") return Reply().with_body("late").with_body_delay(5s);
    return Reply().with_body("ok");
  });
  auto c = client(1);
  std::vector<HttpResponse> streams;
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.url = server.base_url() + "/events";
    r.use = ConnectionUse::Stream;
    auto head = io.run(c.send(std::move(r)));
    ASSERT_TRUE(head) << head.error().text;
    streams.push_back(std::move(*head));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(burst(c, server.base_url() + "/short", 20), 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.connections(), 4);  // a connection per stream, and the cap's one for the calls
}

TEST_F(PoolTest, AWaitInLineEndsAtTheRequestDeadline) {
  TestServer server([](const ReceivedRequest& r) {
    return Reply().with_body("ok").with_delay(r.target == "/slow" ? 1s : 0ms);
  });
  auto c = client(1);
  HttpRequest slow;
  slow.url = server.base_url() + "/slow";
  auto holding = asio::co_spawn(io.executor(), c.fetch(std::move(slow), 1 << 16), asio::use_future);
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(1ms);

  HttpRequest late;
  late.url = server.base_url() + "/late";
  late.timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto res = io.run(c.fetch(std::move(late), 1 << 16));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(res.error().text, "the request timed out after 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);  // not once the slow call is over
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(holding.get());
}

TEST_F(PoolTest, ACancelledWaitLeavesTheLineAndTheCapIsNotLost) {
  ConnectionPool pool(PoolLimits{4, 1, 60s});
  auto first = *io.run(pool.take("http://h:1", ConnectionUse::Exchange, std::nullopt));
  EXPECT_FALSE(first.stream);
  EXPECT_EQ(pool.busy_count("http://h:1"), 1u);

  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(io.executor(), pool.take("http://h:1", ConnectionUse::Exchange, std::nullopt),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  for (int i = 0; i < 200 && pool.waiting_count("http://h:1") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.waiting_count("http://h:1"), 1u);
  asio::post(io.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  EXPECT_EQ(pool.waiting_count("http://h:1"), 0u);

  // The place the cancelled call never took is still the one place: freed, it goes to a new call.
  first.slot = ConnectionPool::Slot();
  EXPECT_EQ(pool.busy_count("http://h:1"), 0u);
  auto next = *io.run(pool.take("http://h:1", ConnectionUse::Exchange, std::nullopt));
  EXPECT_EQ(pool.busy_count("http://h:1"), 1u);
}


// A stream that only says where its I/O completes; enough for the pool, which never reads it.
class ParkedStream final : public ByteStreamImpl {
 public:
  explicit ParkedStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(asio::mutable_buffer, IoHandler) override {}
  void async_write_some(asio::const_buffer, IoHandler) override {}
  void async_shutdown(DoneHandler) override {}
  void close() override {}
  bool idle_and_alive() const override { return true; }

 private:
  asio::any_io_executor ex_;
};

TEST_F(PoolTest, AKeptConnectionOnTheTakersOwnContextIsPreferred) {
  testing::IoThreads other(1);
  testing::IoThreads third(1);
  // With room for another connection, a taker with none of its own context opens one (it gets none
  // kept); at the cap, it takes the most recent of the others.
  const struct {
    std::size_t cap;
    bool third_opens_its_own;
  } cases[] = {{8, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    ConnectionPool pool(PoolLimits{8, c.cap, 60s});
    const std::string origin = "http://h:1";
    // Three places taken at once, then given back with a stream each, in turn. Each stream carries a
    // mark of its own, to tell which one a take returned.
    std::vector<ConnectionPool::Slot> slots;
    for (int i = 0; i < 3; ++i) slots.push_back(std::move(io.run(pool.take(origin, ConnectionUse::Exchange, std::nullopt))->slot));
    auto park = [&](asio::any_io_executor ex) {
      ByteStream stream(std::make_shared<ParkedStream>(std::move(ex)));
      auto mark = std::make_shared<int>();
      stream.between_exchanges() = mark;
      slots.back().give_back(std::move(stream));
      slots.pop_back();
      return static_cast<void*>(mark.get());
    };
    auto take_near = [&](const asio::any_io_executor& ex) -> void* {
      const auto* near = &asio::query(ex, asio::execution::context);
      auto taken = *io.run(pool.take(origin, ConnectionUse::Exchange, std::nullopt, near));
      if (!taken.stream) return nullptr;
      void* mark = taken.stream->between_exchanges().get();
      taken.slot.give_back(std::move(*taken.stream));
      return mark;
    };
    void* here_old = park(io.executor());
    void* there = park(other.executor());
    void* here_new = park(io.executor());
    // Each taker gets the most recent connection of its own context, and gives it back at once.
    EXPECT_EQ(take_near(other.executor()), there);
    EXPECT_EQ(take_near(io.executor()), here_new);
    EXPECT_EQ(take_near(third.executor()), c.third_opens_its_own ? nullptr : here_new);
    EXPECT_EQ(pool.idle_count(origin), 3u);
    EXPECT_NE(take_near(io.executor()), here_old);
    // A stream takes the most recent connection wherever it runs.
    auto streamed = *io.run(pool.take(origin, ConnectionUse::Stream, std::nullopt, &asio::query(third.executor(), asio::execution::context)));
    EXPECT_TRUE(streamed.stream.has_value());
  }
}

}  // namespace
}  // namespace zz::net
