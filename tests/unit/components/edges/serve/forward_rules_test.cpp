/*
 * Checks the rules that decide how a local HTTP request is forwarded. They cover whether its Host
 * header names the local listener, whether an announced body is too large, how the endpoint URL
 * and request path are built, which transfer codings and headers are dropped, and how refusals
 * read. Each test calls free functions with plain header sets or strings, so the cases also serve
 * as a table of accepted and refused inputs.
 */
#include "components/edges/serve/forward_rules.hpp"

#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace zz::serve {
namespace {

// Builds a socket address from a literal IP text and a port; make_address throws on text that is
// not an address.
SocketAddress at(const char* ip, std::uint16_t port) { return SocketAddress(boost::asio::ip::make_address(ip), port); }

// Adds one Host header per value, so an empty list gives no Host at all and two values give a
// duplicate Host.
net::Headers hosts(std::initializer_list<const char*> values) {
  net::Headers h;
  for (const char* v : values) h.add("Host", v);
  return h;
}

TEST(HostCheckTest, NamesTheLocalForwardAndItsPort) {
  struct Case {
    SocketAddress local;
    std::initializer_list<const char*> values;
    bool accepted;
  } cases[] = {
      {at("127.0.0.1", 8080), {"localhost:8080"}, true},
      {at("127.0.0.1", 8080), {"LOCALHOST:8080"}, true},
      {at("127.0.0.1", 8080), {"localhost:8081"}, false},
      {at("127.0.0.1", 8080), {"localhost"}, false},
      {at("127.0.0.1", 80), {"localhost"}, true},
      {at("127.0.0.1", 80), {"localhost:"}, false},
      {at("127.0.0.1", 8080), {"user@localhost:8080"}, false},
      {at("127.0.0.1", 8080), {"127.0.0.2:8080"}, true},
      {at("127.0.0.1", 8080), {"[::1]:8080"}, true},
      {at("127.0.0.1", 8080), {"example.com:8080"}, false},
      {at("127.0.0.1", 8080), {}, false},
      {at("127.0.0.1", 8080), {"localhost:8080", "localhost:8080"}, false},
      {at("192.0.2.5", 8080), {"192.0.2.5:8080"}, true},
      {at("192.0.2.5", 8080), {"localhost:8080"}, false},
      {at("192.0.2.5", 8080), {"192.0.2.6:8080"}, false},
      {at("::1", 8080), {"localhost:8080"}, true},
      {at("::1", 8080), {"[::1]:8080"}, true},
      {at("127.0.0.1", 8080), {"localhost:08080"}, true},
      {at("127.0.0.1", 8080), {"localhost:99999"}, false},
  };
  for (const auto& c : cases) {
    // Only the first value is shown in a failure message; the case with no values prints "(none)".
    const std::string shown = c.values.size() ? *c.values.begin() : "(none)";
    EXPECT_EQ(host_names_local_forward(hosts(c.values), c.local), c.accepted) << shown << " at " << socket_address_text(c.local);
  }
  // A control byte inside the name is refused even though the rest would match.
  net::Headers binary;
  binary.add("Host", "local\x01host:8080");
  EXPECT_FALSE(host_names_local_forward(binary, at("127.0.0.1", 8080)));
}

// The limit is 16777216 bytes: that value passes and one more is over, with or without a plus
// sign. Text that is not a number, a 23-digit value and an empty value are not reported as over
// the limit.
TEST(ForwardRulesTest, AnnouncedLengthOverTheLimit) {
  auto with = [](const char* v) {
    net::Headers h;
    h.add("Content-Length", v);
    return announces_body_over_limit(h);
  };
  EXPECT_TRUE(with("16777217"));
  EXPECT_TRUE(with("+16777217"));
  EXPECT_FALSE(with("16777216"));
  EXPECT_FALSE(with("abc"));
  EXPECT_FALSE(with("99999999999999999999999"));
  EXPECT_FALSE(with(""));
}

TEST(ForwardRulesTest, EndpointUrlAndPath) {
  EXPECT_EQ(forward_endpoint_url("vm.example.com/", request_path_and_query("/a?b=1")), "https://vm.example.com/a?b=1");
  EXPECT_EQ(forward_endpoint_url("http://127.0.0.1:9/", "/"), "http://127.0.0.1:9/");
  EXPECT_EQ(forward_endpoint_url("https://h//", "x"), "https://h/x");
}

TEST(ForwardRulesTest, APathOnlyFromATargetThatCarriesOne) {
  const std::vector<std::pair<const char*, const char*>> targets{
      {"/a?b=1", "/a?b=1"},
      {"http://other/p/q?z=2", "/p/q?z=2"},
      {"http://other", "/"},
      {"http://other?z=1", "/?z=1"},
      {"*", "/"},                    // OPTIONS *
      {"example.com:443", "/"},      // CONNECT host:port
      {"[::1]:8080", "/"},
      {"", "/"},
  };
  for (const auto& [target, path] : targets) EXPECT_EQ(request_path_and_query(target), path) << target;
}

// The answer is true only when some coding other than chunked is listed, across one or several
// Transfer-Encoding headers. Chunked alone in either case, chunked padded with spaces and an empty
// list item, and no header at all all give false.
TEST(ForwardRulesTest, OnlyChunkedIsAnUnderstoodTransferCoding) {
  const std::vector<std::pair<std::vector<const char*>, bool>> cases{
      {{}, false},
      {{"chunked"}, false},
      {{"Chunked"}, false},
      {{"gzip, chunked"}, true},
      {{"gzip", "chunked"}, true},
      {{"identity, chunked"}, true},
      {{" chunked ,"}, false},
  };
  for (const auto& [values, other] : cases) {
    net::Headers h;
    for (const char* v : values) h.add("Transfer-Encoding", v);
    EXPECT_EQ(uses_other_transfer_coding(h), other) << (values.empty() ? "" : values.front());
  }
}

// Without an upgrade, Connection, every name it lists, Keep-Alive, TE and Upgrade are all removed,
// leaving only Accept here.
TEST(ForwardRulesTest, StripsListedAndHopByHopHeaders) {
  net::Headers h;
  h.add("Connection", "keep-alive, X-Custom");
  h.add("Keep-Alive", "timeout=5");
  h.add("X-Custom", "1");
  h.add("TE", "trailers");
  h.add("Upgrade", "h2c");
  h.add("Accept", "*/*");
  strip_hop_by_hop_headers(h, false);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->name, "Accept");

  // With the flag set, Upgrade and Connection survive for the handshake, and Connection's value
  // comes back lower-cased as "upgrade". Sec-WebSocket-Key is kept, and the lookups by lower-case
  // name show that names match regardless of case.
  net::Headers up;
  up.add("Connection", "Upgrade");
  up.add("Upgrade", "websocket");
  up.add("Sec-WebSocket-Key", "k");
  strip_hop_by_hop_headers(up, true);
  EXPECT_EQ(up.find("upgrade").value_or(""), "websocket");
  EXPECT_EQ(up.find("connection").value_or(""), "upgrade");
  EXPECT_TRUE(up.contains("sec-websocket-key"));
}

// Names match regardless of case: both proxy names, Host and the two body-framing headers are
// never forwarded, while Authorization is forwarded.
TEST(ForwardRulesTest, NeverForwardedNames) {
  for (const char* n : {"x-aws-proxy-auth", "X-AWS-PROXY-PORT", "Host", "Transfer-Encoding", "content-length"}) {
    EXPECT_TRUE(never_forwarded(n)) << n;
  }
  EXPECT_FALSE(never_forwarded("authorization"));
}

// Texts exist for 403, 502 and 401, and the first two name the guest port; 500 has no text.
// forward_error_status keeps 413 but maps 1000 and 42 to 502.
TEST(ForwardRulesTest, RefusalTextsNameTheGuestPort) {
  EXPECT_NE(endpoint_refusal_text(403, 8080)->find("for port 8080 (403 Access to port denied)"), std::string::npos);
  EXPECT_NE(endpoint_refusal_text(502, 8080)->find("nothing listening on port 8080 (502)"), std::string::npos);
  EXPECT_EQ(endpoint_refusal_text(401, 1)->rfind("the endpoint proxy rejected the credential (401).", 0), 0u);
  EXPECT_FALSE(endpoint_refusal_text(500, 1));
  EXPECT_EQ(forward_error_status(413), 413u);
  EXPECT_EQ(forward_error_status(1000), 502u);
  EXPECT_EQ(forward_error_status(42), 502u);
}

}  // namespace
}  // namespace zz::serve
