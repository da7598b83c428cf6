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
  // The length is recorded before the refusal check, so a refused request still shows in asked.
  // Otherwise room is resized to exactly that many zero bytes, and the returned span stays valid
  // until room is changed again.
  boost::asio::awaitable<Result<std::span<char>>> room_for(std::uint64_t length) override {
    asked.push_back(length);
    if (refusal) co_return fail(ErrorKind::Unexpected, *refusal);
    room.assign(length, '\0');
    co_return std::span<char>(room.data(), room.size());
  }
  // Each length room_for was asked for, in order; empty means the transport never asked.
  std::vector<std::uint64_t> asked;
  std::string room;
  // When set, room_for fails with this text as an Unexpected error.
  std::optional<std::string> refusal;
};

// Sends a transfer GET of `path` to `server`, its body handed to what `r` names.
Result<DaemonResponse> send_transfer(const TestServer& server, std::string path, DaemonRequest r, DaemonBodyCaps caps) {
  // The transport gets a 10 s timeout, default TLS settings and the caps given for the test.
  auto transport = HttpDaemonTransport::create(server.base_url(), TimeSpan::from_secs(10), net::TlsConfig{}, caps);
  EXPECT_TRUE(transport);
  r.path = std::move(path);
  // Marks the request as a transfer, the mode in which body_sink or body_stream receives the
  // answer body.
  r.transfer = true;
  // block_on waits for the send coroutine to finish and returns its Result.
  return rt::block_on((*transport)->send(std::move(r)));
}

Result<DaemonResponse> download(const TestServer& server, std::shared_ptr<BodySink> sink, DaemonBodyCaps caps = {}) {
  DaemonRequest r;
  r.body_sink = std::move(sink);
  // The path is fixed, and its percent-encoded query also appears in the error messages checked
  // below.
  return send_transfer(server, "/v1/fs/file?path=%2Fx", std::move(r), caps);
}

// A body just over 2 MiB with a declared length: the sink is asked once for exactly its size and
// receives every byte, while the answer's own body stays empty.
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

// A chunked success declares no length and a 404 is not a success. In both cases the body arrives
// in the answer and the sink is never asked.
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

// With caps {1000, 500}, a declared 1001-byte success body exceeds the first cap and fails as
// TooLarge before room_for is called.
TEST(DaemonBodySink, ABodyAboveTheCapIsRefusedBeforeAnyRoomIsMade) {
  TestServer server([](const auto&) { return Reply().with_body(std::string(1001, 'z')); });
  auto sink = std::make_shared<StringSink>();
  auto answer = download(server, sink, DaemonBodyCaps{1000, 500});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().wire_kind, WireKind::TooLarge);
  EXPECT_EQ(answer.error().message, "GET /v1/fs/file?path=%2Fx response exceeds 1000 bytes");
  EXPECT_TRUE(sink->asked.empty());
}

// The sink's error comes back as the transfer's error with its text unchanged.
TEST(DaemonBodySink, ASinkThatRefusesEndsTheTransferWithItsError) {
  TestServer server([](const auto&) { return Reply().with_body("abc"); });
  auto sink = std::make_shared<StringSink>();
  sink->refusal = "no memory for it";
  auto answer = download(server, sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "no memory for it");
}

// The head declares 50000 bytes, but only three follow before the connection ends. Room is asked
// for the full 50000 first, and the short body then fails as a Retryable Transport error.
TEST(DaemonBodySink, ABodyCutShortIsARetryableWireError) {
  TestServer server([](const auto&) { return Reply().with_raw("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\nabc"); });
  auto sink = std::make_shared<StringSink>();
  auto answer = download(server, sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(answer.error().wire_kind, WireKind::Transport);
  EXPECT_EQ(sink->asked, std::vector<std::uint64_t>{50000});
}

// Pieces kept in order; records whether and with what length it began.
class PieceStream final : public BodyStream {
 public:
  // Records the announced length, nullopt when the body's length is not declared, and accepts.
  boost::asio::awaitable<Status> begin(std::optional<std::uint64_t> length) override {
    began.push_back(length);
    co_return Status();
  }
  // Appends each piece in arrival order and counts it.
  boost::asio::awaitable<Status> take(std::string piece) override {
    body += piece;
    ++pieces;
    co_return Status();
  }
  std::vector<std::optional<std::uint64_t>> began;
  std::string body;
  std::size_t pieces = 0;
};

Result<DaemonResponse> stream(const TestServer& server, std::shared_ptr<BodyStream> into, DaemonBodyCaps caps = {}) {
  DaemonRequest r;
  r.body_stream = std::move(into);
  return send_transfer(server, "/v1/fs/tar?path=%2Fx", std::move(r), caps);
}

// A body of 700 KiB plus 3 bytes arrives in more than one piece, whether its length is declared or
// chunked. begin is called once, and carries the length only when it was declared.
TEST(DaemonBodyStream, ASuccessfulBodyGoesToTheStreamInPiecesDeclaredOrNot) {
  const std::string body(700 * 1024 + 3, 's');
  for (bool chunked : {false, true}) {
    TestServer server([&](const auto&) { return chunked ? Reply().with_body(body).with_chunked() : Reply().with_body(body); });
    auto into = std::make_shared<PieceStream>();
    auto answer = stream(server, into);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(into->body, body);
    EXPECT_GT(into->pieces, 1u);
    ASSERT_EQ(into->began.size(), 1u);
    EXPECT_EQ(into->began[0], chunked ? std::nullopt : std::optional<std::uint64_t>(body.size()));
  }
}

// With caps {1000, 500}, a declared 1001-byte body is refused before begin. A chunked one begins
// and is refused once more than 1000 bytes have flowed, and both give the same message.
TEST(DaemonBodyStream, TheCapHoldsForADeclaredLengthBeforeTheStreamBeginsAndForAnUndeclaredOneAsItFlows) {
  for (bool chunked : {false, true}) {
    TestServer server([&](const auto&) {
      Reply r = Reply().with_body(std::string(1001, 'z'));
      return chunked ? r.with_chunked() : r;
    });
    auto into = std::make_shared<PieceStream>();
    auto answer = stream(server, into, DaemonBodyCaps{1000, 500});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().wire_kind, WireKind::TooLarge);
    EXPECT_EQ(answer.error().message, "GET /v1/fs/tar?path=%2Fx response exceeds 1000 bytes");
    EXPECT_EQ(into->began.empty(), !chunked);
  }
  // An error status is not streamed: its body comes back in the answer and begin is never called.
  TestServer refused([](const auto&) { return Reply().with_status(404).with_body("no such directory"); });
  auto into = std::make_shared<PieceStream>();
  auto answer = stream(refused, into);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "no such directory");
  EXPECT_TRUE(into->began.empty());
}

}  // namespace
}  // namespace zz::session
