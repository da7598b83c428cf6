// Request bodies sent in place, response bodies read straight into the caller's memory, both bounded
// by progress rather than by a whole deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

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

// Accepts one connection and never reads from it, so that a large request stalls once the socket
// buffers are full.
class DeafServer {
 public:
  // The acceptor binds in the constructor, so url() works at once. The thread accepts one
  // connection and then holds the socket without reading, so the client's writes fill the buffers
  // and stall.
  DeafServer() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      while (!stop_) std::this_thread::sleep_for(10ms);
    });
  }
  // The join in the body runs before any member is destroyed, so the thread never outlives ctx_ or
  // acceptor_.
  ~DeafServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/up"; }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpTransferTest : public ::testing::Test {
 protected:
  HttpClient client() {
    auto c = HttpClient::create(io.executor(), {});
    EXPECT_TRUE(c);
    return *c;
  }
  // send returns with the head and leaves the body to the caller, who reads it with read_body_into
  // as the later tests do.
  HttpResponse head_of(const HttpClient& c, const std::string& url) {
    HttpRequest r;
    r.url = url;
    auto sent = io.run(c.send(std::move(r)));
    EXPECT_TRUE(sent) << sent.error().text;
    return std::move(*sent);
  }
  IoThreads io;
};

// The borrowed buffers go out in order, and the empty one in the middle adds nothing.
// Content-Length is 307200 + 4 = 307204, and the server echoes the body size it received. first
// and second must stay alive until fetch returns.
TEST_F(HttpTransferTest, ABorrowedBodyGoesOutInOrderWithItsLength) {
  TestServer server([](const ReceivedRequest& r) { return Reply().with_body(std::to_string(r.body.size())); });
  const std::string first(300 * 1024, 'a');  // larger than one write piece
  const std::string second = "tail";
  HttpRequest r;
  r.method = "PUT";
  r.url = server.base_url() + "/up";
  r.borrowed_body = {asio::buffer(first), asio::const_buffer(), asio::buffer(second)};
  auto res = io.run(client().fetch(std::move(r), 1024));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, std::to_string(first.size() + second.size()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, first + second);
  EXPECT_EQ(seen[0].headers.find("content-length").value_or(""), std::to_string(first.size() + second.size()));
}

// Pieces handed out one by one, announcing `length` whatever they add up to; `fail_at` makes the
// source fail instead of giving that piece.
class PieceSource final : public BodySource {
 public:
  // fail_at is checked before the end test, so fail_at equal to the piece count fails instead of
  // ending. An empty string_view marks the end of the body.
  PieceSource(std::uint64_t length, std::vector<std::string> pieces, std::size_t fail_at = SIZE_MAX)
      : length_(length), pieces_(std::move(pieces)), fail_at_(fail_at) {}
  std::uint64_t length() const override { return length_; }
  asio::awaitable<Expected<std::string_view, std::string>> next() override {
    if (at_ == fail_at_) co_return unexpected(std::string("the disk went away"));
    if (at_ == pieces_.size()) co_return std::string_view();
    co_return std::string_view(pieces_[at_++]);
  }
  std::size_t pulled() const { return at_; }

 private:
  std::uint64_t length_;
  std::vector<std::string> pieces_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

// The announced length is 1 + 307200 + 2 = 307203, matching the pieces. It must appear as
// Content-Length while the pieces arrive joined.
TEST_F(HttpTransferTest, AProducedBodyGoesOutPieceByPieceWithItsAnnouncedLength) {
  TestServer server([](const ReceivedRequest& r) { return Reply().with_body(std::to_string(r.body.size())); });
  const std::string big(300 * 1024, 'b');
  HttpRequest r;
  r.method = "PUT";
  r.url = server.base_url() + "/up";
  r.body_source = std::make_shared<PieceSource>(big.size() + 3, std::vector<std::string>{"a", big, "cd"});
  auto res = io.run(client().fetch(std::move(r), 1024));
  ASSERT_TRUE(res) << res.error().text;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "a" + big + "cd");
  EXPECT_EQ(seen[0].headers.find("content-length").value_or(""), std::to_string(big.size() + 3));
}

// Short sends 3 bytes against 10 announced, and long sends 3 against 2. Failed gives "abc" and
// then fails when asked for its second piece. Each ends in a BodySource error with the connection
// cut, so the server never records a complete request.
TEST_F(HttpTransferTest, AProducedBodyThatBreaksItsLengthOrFailsIsCutOnTheWire) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<std::string> pieces;
    std::size_t fail_at;
    const char* says;
  } cases[] = {
      {"short", 10, {"abc"}, SIZE_MAX, "the request body ended after 3 of its announced 10 bytes"},
      {"long", 2, {"abc"}, SIZE_MAX, "the request body ran past its announced 2 bytes"},
      {"failed", 6, {"abc", "def"}, 1, "the disk went away"},
  };
  for (const Case& c : cases) {
    TestServer server([](const ReceivedRequest&) { return Reply(); });
    HttpRequest r;
    r.method = "PUT";
    r.url = server.base_url() + "/up";
    r.body_source = std::make_shared<PieceSource>(c.length, c.pieces, c.fail_at);
    auto res = io.run(client().fetch(std::move(r), 1024));
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, NetErrorKind::BodySource) << c.name;
    EXPECT_NE(res.error().text.find(c.says), std::string::npos) << res.error().text;
    EXPECT_TRUE(server.requests().empty()) << c.name;  // the server never saw a whole request
  }
}

// 64 MiB is far more than the socket buffers hold, so writing stalls once the deaf server stops
// taking bytes. A 300 ms write idle limit turns the stall into IdleWrite, with the limit written
// into the text.
TEST_F(HttpTransferTest, AWriteThatTakesNoBytesWithinTheIdleLimitFails) {
  DeafServer deaf;
  const std::string payload(64 * 1024 * 1024, 'x');
  HttpRequest r;
  r.method = "PUT";
  r.url = deaf.url();
  r.borrowed_body = {asio::buffer(payload)};
  r.write_idle_limit = 300ms;
  auto res = io.run(client().send(std::move(r)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::IdleWrite);
  EXPECT_EQ(res.error().text, "the peer took no request bytes within the idle limit of 300 ms");
}

TEST_F(HttpTransferTest, TheHeadLimitCountsFromTheLastByteWhenWritesAreIdleBounded) {
  // The server reads the whole body before its slow answer: the head limit starts after the body.
  TestServer server([](const ReceivedRequest& r) {
    // /soon answers 200 ms after the body, inside the 500 ms head limit. /late waits 30 s and must
    // fail with HeadTimeout.
    if (r.target == "/late") return Reply().with_body("late").with_delay(30s);
    return Reply().with_body("ok").with_delay(200ms);
  });
  const std::string payload(1024 * 1024, 'y');
  auto upload = [&](std::string target) {
    HttpRequest r;
    r.method = "PUT";
    r.url = server.base_url() + target;
    r.borrowed_body = {asio::buffer(payload)};
    r.write_idle_limit = 1s;
    r.head_timeout = 500ms;
    return io.run(client().fetch(std::move(r), 1024));
  };
  auto answered = upload("/soon");
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->body, "ok");
  auto late = upload("/late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, NetErrorKind::HeadTimeout);
}

// The body is 3 MiB + 7 bytes with a read limit of exactly its size, so a limit equal to the size
// must still read it whole.
TEST_F(HttpTransferTest, ADeclaredLengthIsReadWhole) {
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  TestServer server([&](const ReceivedRequest&) { return Reply().with_body(big); });
  HttpRequest r;
  r.url = server.base_url() + "/down";
  auto res = io.run(client().fetch(std::move(r), big.size()));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, big);
}

TEST_F(HttpTransferTest, TheDeclaredBodyFillsTheRoomAndTheConnectionGoesBack) {
  // Larger than any read, one that arrives with its head, and none at all.
  for (std::size_t size : {std::size_t{5 * 1024 * 1024 + 3}, std::size_t{5}, std::size_t{0}}) {
    std::string body(size, '\0');
    // A 23-letter cycle makes misplaced or repeated bytes show as a mismatch, which a constant
    // fill would hide.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    TestServer server([&](const ReceivedRequest&) { return Reply().with_body(body); });
    HttpClient c = client();
    HttpResponse response = head_of(c, server.base_url() + "/down");
    ASSERT_EQ(response.content_length(), size);
    // Filled with '#' first, so any byte the read leaves untouched fails the comparison.
    std::string room(size, '#');
    auto read = io.run(response.read_body_into(asio::buffer(room.data(), room.size())));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(room, body) << size;
    EXPECT_TRUE(response.body_done());
    // Once the whole declared body is read, the connection goes back to the pool, leaving exactly
    // one idle.
    EXPECT_EQ(c.idle_connections(server.base_url()), 1u) << size;
  }
}

// Ten bytes of room fit neither the 102400-byte declared body nor a chunked body with no declared
// length. Both reads are refused as InvalidRequest, and the body stays not done.
TEST_F(HttpTransferTest, RoomThatDoesNotMatchTheRestOfTheBodyIsRefusedUnread) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/chunked") return Reply().with_body("some bytes").with_chunked();
    return Reply().with_body(std::string(100 * 1024, 'x'));
  });
  HttpClient c = client();
  std::string room(10, '\0');
  for (const char* target : {"/declared", "/chunked"}) {
    HttpResponse response = head_of(c, server.base_url() + target);
    auto read = io.run(response.read_body_into(asio::buffer(room.data(), room.size())));
    ASSERT_FALSE(read) << target;
    EXPECT_EQ(read.error().kind, NetErrorKind::InvalidRequest) << target;
    EXPECT_FALSE(response.body_done()) << target;
  }
  // The declared body is still there to be read with the right room.
  HttpResponse response = head_of(c, server.base_url() + "/declared");
  // Sized to exactly 102400 bytes, the declared length of /declared.
  std::string whole(100 * 1024, '\0');
  auto read = io.run(response.read_body_into(asio::buffer(whole.data(), whole.size())));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(whole, std::string(100 * 1024, 'x'));
}

TEST_F(HttpTransferTest, ABodyCutShortIsAnIoError) {
  TestServer server([](const ReceivedRequest&) {
    // Declares 100000 bytes but sends only "abc". The read fails as Io, and the connection is not
    // returned to the pool.
    return Reply().with_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
  });
  HttpClient c = client();
  HttpResponse response = head_of(c, server.base_url() + "/");
  std::string room(100000, '\0');
  auto read = io.run(response.read_body_into(asio::buffer(room.data(), room.size())));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, NetErrorKind::Io);
  EXPECT_EQ(read.error().text, "reading the response body failed: the connection ended in the middle of the message");
  EXPECT_EQ(c.idle_connections(server.base_url()), 0u);
}

// The idle limit bounds each wait for body bytes, not the whole read. A 2 s body delay exceeds 300
// ms and fails as IdleRead, while a 100 ms delay fits within 1 s.
TEST_F(HttpTransferTest, EachReadIsBoundedByTheIdleLimit) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/stalled") return Reply().with_body("late").with_body_delay(2s);
    return Reply().with_body("soon").with_body_delay(100ms);
  });
  HttpClient c = client();
  // Four bytes match both four-byte bodies, since the room must equal the rest of the declared
  // body.
  std::string room(4, '\0');
  HttpResponse stalled = head_of(c, server.base_url() + "/stalled");
  stalled.set_idle_limit(300ms);
  auto idle = io.run(stalled.read_body_into(asio::buffer(room.data(), room.size())));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, NetErrorKind::IdleRead);
  EXPECT_EQ(idle.error().text, "no body bytes within the idle limit of 300 ms");

  HttpResponse flowing = head_of(c, server.base_url() + "/flowing");
  flowing.set_idle_limit(1s);
  auto read = io.run(flowing.read_body_into(asio::buffer(room.data(), room.size())));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(room, "soon");
}

}  // namespace
}  // namespace zz::net
