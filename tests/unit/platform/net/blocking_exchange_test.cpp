// A blocking call's exchange on a plain connection, which its own thread reads and writes: the
// answer, a body that outlasts the head, a kept connection, the request's deadline (for the head
// and for a body read after it) and an interruption, each as the runtime's own exchange gives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/net/http_client.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
using namespace std::chrono_literals;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

HttpClient blocking_client(std::chrono::milliseconds timeout = kNoTimeout) {
  HttpClientOptions options;
  options.request_timeout = timeout;
  return *HttpClient::create(rt::shared_runtime().executor(), options);
}

NetResult<FullResponse> get(const HttpClient& client, const std::string& url, const rt::Interruption* stop = nullptr) {
  HttpRequest request;
  request.url = url;
  return rt::block_on(client.fetch(std::move(request), 64 << 20), stop);
}

TEST(BlockingExchange, AnswersInARowShareOneConnection) {
  TestServer server([](const ReceivedRequest& r) { return Reply().with_body("answer to " + r.target); });
  auto client = blocking_client();
  for (int i = 0; i < 5; ++i) {
    auto res = get(client, server.base_url() + "/" + std::to_string(i));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "answer to /" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(BlockingExchange, ABodyThatComesAfterTheHeadIsReadWholeAndChunkedToo) {
  const std::string big(3 << 20, 'x');
  TestServer server([&](const ReceivedRequest& r) {
    return r.target == "/chunked" ? Reply().with_body(big).with_chunked() : Reply().with_body(big).with_body_delay(20ms);
  });
  auto client = blocking_client();
  for (const char* path : {"/late", "/chunked", "/late"}) {
    auto res = get(client, server.base_url() + path);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body.size(), big.size()) << path;
  }
}

TEST(BlockingExchange, ASilentServerFailsAtTheRequestsDeadline) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("late").with_delay(3s); });
  auto client = blocking_client(100ms);
  const auto start = Clock::now();
  auto res = get(client, server.base_url() + "/");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(res.error().text, "the request timed out after 100 ms");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(BlockingExchange, ABodyThatStallsAfterTheHeadFailsAtTheRequestsDeadline) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body(std::string(1 << 20, 'x')).with_body_delay(3s); });
  auto client = blocking_client(300ms);
  const auto start = Clock::now();
  auto res = get(client, server.base_url() + "/");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Timeout);
  EXPECT_EQ(res.error().text, "the request timed out after 300 ms");
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(BlockingExchange, AnInterruptionEndsTheWaitWithinItsPeriod) {
  TestServer server([](const ReceivedRequest&) { return Reply().with_body("late").with_delay(3s); });
  auto client = blocking_client();
  const auto start = Clock::now();
  std::atomic<int> asked{0};
  auto requested = [&] { return ++asked > 0 && Clock::now() - start > 150ms; };
  const rt::Interruption stop{20ms, requested, false};
  EXPECT_THROW(get(client, server.base_url() + "/", &stop), rt::Interrupted);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_GE(asked.load(), 3);  // asked at its period while the thread waited on the socket
  // The client goes on: the next call opens a connection of its own and is answered.
  TestServer quick([](const ReceivedRequest&) { return Reply().with_body("now"); });
  auto res = get(client, quick.base_url() + "/");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "now");
}

}  // namespace
}  // namespace zz::net
