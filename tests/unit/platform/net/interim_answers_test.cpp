// Interim answers (1xx) ahead of the final one, from a scripted server: the client answers with the
// final head and its body, in the runtime's exchange and in a blocking call's own, and refuses a
// server that sends more interim heads than it may.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_threads.hpp"
#include "platform/net/http_client.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The final answer most cases end with; its 5-byte body matches its Content-Length.
const std::string kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";

struct Case {
  const char* name;
  std::string raw;               // what the server sends
  unsigned status = 0;           // 0: the request fails
  std::string body;
  std::string failure_contains;  // for a failed request
};

const std::vector<Case>& cases() {
  // Sixteen interim heads pass and a thousand are refused. A 101 counts as final and has no body.
  // An interim head followed by a closed connection fails while reading the head.
  static const std::vector<Case> all{
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + kFinal, 200, "final", ""},
      {"103 Early Hints with fields", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kFinal, 200,
       "final", ""},
      {"100, 102 and 103 in one packet",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + kFinal, 200,
       "final", ""},
      {"as many interim heads as allowed", repeated("HTTP/1.1 100 Continue\r\n\r\n", 16) + kFinal, 200, "final", ""},
      {"a flood of interim heads", repeated("HTTP/1.1 103 Early Hints\r\n\r\n", 1000) + kFinal, 0, "",
       "the server sent more than 16 interim (1xx) answers before its final one"},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", 101, "", ""},
      {"an interim head, then the connection ends", "HTTP/1.1 100 Continue\r\n\r\n", 0, "",
       "reading the response head failed"},
  };
  return all;
}

// The failure text is matched by substring, so the wording around it may vary.
void expect_answer(const Case& c, const NetResult<FullResponse>& res) {
  if (c.status == 0) {
    ASSERT_FALSE(res) << "status " << res->status;
    EXPECT_NE(res.error().text.find(c.failure_contains), std::string::npos) << res.error().text;
    return;
  }
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, c.status);
  EXPECT_EQ(res->body, c.body);
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Every case runs against a fresh server and client on the IoThreads executor.
TEST(InterimAnswersTest, TheAnswerIsTheFinalHeadInTheRuntimesExchange) {
  testing::IoThreads io;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ReceivedRequest&) { return Reply().with_raw(c.raw); });
    auto client = HttpClient::create(io.executor(), {});
    ASSERT_TRUE(client);
    expect_answer(c, io.run(client->fetch(get(server.base_url() + "/"), 1 << 20)));
  }
}

// The same cases run through block_on on the shared runtime's executor, so the blocking path must
// treat interim heads the same way.
TEST(InterimAnswersTest, TheAnswerIsTheFinalHeadInABlockingCallsExchange) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ReceivedRequest&) { return Reply().with_raw(c.raw); });
    auto client = HttpClient::create(rt::shared_runtime().executor(), {});
    ASSERT_TRUE(client);
    expect_answer(c, rt::block_on(client->fetch(get(server.base_url() + "/"), 1 << 20)));
  }
}

}  // namespace
}  // namespace zz::net
