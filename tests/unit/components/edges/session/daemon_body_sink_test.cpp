// A transfer's answer body written into memory the caller provides, and when it is not.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/edges/session/http_daemon_transport.hpp"
#include "platform/runtime/block_on.hpp"
#include "test_server.hpp"

namespace zz::session {
namespace {

using zz::testing::Reply;
using zz::testing::TestServer;

// Room in a string of its own; records every length it was asked for, and may refuse.
class StringSink final : public BodySink {
 public:
  boost::asio::awaitable<Result<std::span<char>>> room_for(std::uint64_t length) override {
    asked.push_back(length);
    if (refusal) co_return fail(ErrorKind::Unexpected, *refusal);
    room.assign(length, '\0');
    co_return std::span<char>(room.data(), room.size());
  }
  std::vector<std::uint64_t> asked;
  std::string room;
  std::optional<std::string> refusal;
};

Result<DaemonResponse> download(const TestServer& server, std::shared_ptr<BodySink> sink, DaemonBodyCaps caps = {}) {
  auto transport = HttpDaemonTransport::create(server.base_url(), TimeSpan::from_secs(10), net::TlsConfig{}, caps);
  EXPECT_TRUE(transport);
  DaemonRequest r;
  r.path = "/v1/fs/file?path=%2Fx";
  r.transfer = true;
  r.body_sink = std::move(sink);
  return rt::block_on((*transport)->send(std::move(r)));
}

TEST(DaemonBodySink, ADeclaredSuccessfulBodyGoesIntoTheSinkAlone) {
  const std::string body(2 * 1024 * 1024 + 1, 'q');
  TestServer server([&](const auto&) { return Reply().with_body(body); });
  auto sink = std::make_shared<StringSink>();
  auto answer = download(server, sink);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(sink->asked, std::vector<std::uint64_t>{body.size()});
  EXPECT_EQ(sink->room, body);
}

TEST(DaemonBodySink, OtherBodiesComeAsTheAnswerWithoutAskingForRoom) {
  struct Case {
    Reply reply;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({Reply().with_body("undeclared").with_chunked(), "undeclared"});
  cases.push_back({Reply().with_status(404).with_body("no file"), "no file"});
  for (const Case& c : cases) {
    TestServer server([&](const auto&) { return c.reply; });
    auto sink = std::make_shared<StringSink>();
    auto answer = download(server, sink);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, c.body);
    EXPECT_TRUE(sink->asked.empty()) << c.body;
  }
}

TEST(DaemonBodySink, ABodyAboveTheCapIsRefusedBeforeAnyRoomIsMade) {
  TestServer server([](const auto&) { return Reply().with_body(std::string(1001, 'z')); });
  auto sink = std::make_shared<StringSink>();
  auto answer = download(server, sink, DaemonBodyCaps{1000, 500});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().wire_kind, WireKind::TooLarge);
  EXPECT_EQ(answer.error().message, "GET /v1/fs/file?path=%2Fx response exceeds 1000 bytes");
  EXPECT_TRUE(sink->asked.empty());
}

TEST(DaemonBodySink, ASinkThatRefusesEndsTheTransferWithItsError) {
  TestServer server([](const auto&) { return Reply().with_body("abc"); });
  auto sink = std::make_shared<StringSink>();
  sink->refusal = "no memory for it";
  auto answer = download(server, sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "no memory for it");
}

TEST(DaemonBodySink, ABodyCutShortIsARetryableWireError) {
  TestServer server([](const auto&) { return Reply().with_raw("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\nabc"); });
  auto sink = std::make_shared<StringSink>();
  auto answer = download(server, sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(answer.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(sink->asked, std::vector<std::uint64_t>{50000});
}

}  // namespace
}  // namespace zz::session
