#include <gtest/gtest.h>

#include "io_threads.hpp"
#include "platform/net/http_client.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
using testing::fixture;
using testing::IoThreads;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;

TestServer::Options tls_server(const std::string& name) {
  TestServer::Options o;
  o.tls = true;
  o.cert_file = fixture(name + ".pem");
  o.key_file = fixture(name + ".key");
  return o;
}

class TlsTest : public ::testing::Test {
 protected:
  NetResult<FullResponse> fetch(TlsConfig tls, std::string url) {
    HttpClientOptions options;
    options.tls = std::move(tls);
    auto c = HttpClient::create(io.executor(), options);
    if (!c) return unexpected(c.error());
    HttpRequest r;
    r.url = std::move(url);
    return io.run(c->fetch(std::move(r), 1024));
  }
  IoThreads io;
};

TEST_F(TlsTest, TrustedCertificateForTheNameIsAccepted) {
  TestServer server(tls_server("server"), [](const ReceivedRequest&) { return Reply().with_body("secret"); });
  TlsConfig trust;
  trust.extra_ca_files = {fixture("ca.pem")};
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto res = fetch(trust, server.base_url(host) + "/");
    ASSERT_TRUE(res) << host << ": " << res.error().text;
    EXPECT_EQ(res->body, "secret");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sni, "localhost");
  EXPECT_EQ(seen[1].sni, "");  // no SNI for an address
}

TEST_F(TlsTest, CertificateOfAnUnknownAuthorityIsRefused) {
  TestServer server(tls_server("server"), [](const ReceivedRequest&) { return Reply(); });
  auto res = fetch(TlsConfig{}, server.base_url() + "/");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, NetErrorKind::Tls);
  std::string prefix = "the TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + " failed: certificate verify failed";
  EXPECT_EQ(res.error().text.rfind(prefix, 0), 0u) << res.error().text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, CertificateForAnotherHostIsRefused) {
  TestServer server(tls_server("wronghost"), [](const ReceivedRequest&) { return Reply(); });
  TlsConfig trust;
  trust.extra_ca_files = {fixture("ca.pem")};
  auto by_name = fetch(trust, server.base_url("localhost") + "/");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().kind, NetErrorKind::Tls);
  EXPECT_NE(by_name.error().text.find("hostname mismatch"), std::string::npos) << by_name.error().text;
  auto by_address = fetch(trust, server.base_url() + "/");
  ASSERT_FALSE(by_address);
  EXPECT_NE(by_address.error().text.find("IP address mismatch"), std::string::npos) << by_address.error().text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, AnUnreadableCaBundleIsAConfigError) {
  HttpClientOptions options;
  options.tls.extra_ca_files = {"/nonexistent/ca.pem"};
  auto c = HttpClient::create(io.executor(), options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, NetErrorKind::Config);
  EXPECT_EQ(c.error().text.rfind("could not load the CA bundle \"/nonexistent/ca.pem\": ", 0), 0u) << c.error().text;
}

TEST_F(TlsTest, PlainHttpToATlsPortFails) {
  TestServer server(tls_server("server"), [](const ReceivedRequest&) { return Reply(); });
  auto res = fetch(TlsConfig{}, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace zz::net
