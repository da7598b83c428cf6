/*
 * Tests minting a proxy auth token for a VM. The request body carries a fixed lifetime and the
 * allowed ports in order, the response map must hold the proxy-auth key, and no error may quote a
 * value from the response. Port, empty-list and identifier checks refuse before any request is
 * sent. The last test drives ControlPlaneBackend, which mints for the client's daemon port or for
 * a given port list; every test scripts answers on a Rig's transport and reads back the recorded
 * requests.
 */
#include "components/app/control/ops/auth_token.hpp"

#include <gtest/gtest.h>

#include "components/app/control/ops/backend.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::control {
namespace {

using testing::Rig;
using testing::run;

// Wraps each number as a single-port entry, keeping both order and repeats.
std::vector<AllowedPort> ports_of(std::initializer_list<std::uint16_t> ports) {
  std::vector<AllowedPort> out;
  for (auto p : ports) out.push_back(AllowedPort{AllowedPort::Port{p}});
  return out;
}

TEST(CreateAuthToken, SendsLifetimeAndPortsAndReturnsTheCredential) {
  Rig rig;
  // The extra "Other" key is ignored; only the proxy-auth key becomes the credential.
  rig.transport->answer(200, R"({"authToken":{"X-aws-proxy-auth":"secret-1","Other":"x"}})");
  auto token = run(create_zizorir_auth_token(rig.client, "vm-1", ports_of({8080, 9000})));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->credential, "secret-1");
  // The 9000 here is the Rig client's daemon port, not one of the allowed ports: the backend test
  // below gets 8000 back even after minting for 8080.
  EXPECT_EQ(token->daemon_port, 9000);
  const auto sent = rig.transport->sent();
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /2025-09-09/vuzevoro/vm-1/auth-token");
  EXPECT_EQ(sent[0].operation, "CreateZizorirAuthToken");
  // The lifetime is always 60 minutes, and each port is written as {"port":n} in the order given.
  EXPECT_EQ(sent[0].body, R"({"expirationInMinutes":60,"allowedPorts":[{"port":8080},{"port":9000}]})");
  // The headers pair the credential with the daemon port written as decimal text.
  EXPECT_EQ(proxy_headers_of(*token),
            (ProxyHeaders{{"X-aws-proxy-auth", "secret-1"}, {"X-aws-proxy-port", "9000"}}));
}

TEST(CreateAuthToken, RangesAndAllPortsBodies) {
  // The body writer keeps a range as given, even with start above end, and writes all-ports as an
  // empty object.
  std::vector<AllowedPort> ports{AllowedPort{AllowedPort::Range{9000, 8000}}, AllowedPort{AllowedPort::AllPorts{}}};
  EXPECT_EQ(write_auth_token_body(ports),
            R"({"expirationInMinutes":60,"allowedPorts":[{"range":{"startPort":9000,"endPort":8000}},{"allPorts":{}}]})");
}

TEST(CreateAuthToken, LocalRefusalsSendNothing) {
  Rig rig;
  auto zero = run(create_zizorir_auth_token(rig.client, "vm-1", ports_of({0})));
  // Port 0 is refused with the same message check_port_number gives for this field path.
  EXPECT_EQ(zero.error().message, check_port_number("allowedPorts[].port", 0).error().message);
  auto range_end = run(create_zizorir_auth_token(
      rig.client, "vm-1", {AllowedPort{AllowedPort::Range{1, 0}}}));
  // In a range, endPort is checked under its own field path.
  EXPECT_EQ(range_end.error().message, check_port_number("allowedPorts[].range.endPort", 0).error().message);
  auto empty = run(create_zizorir_auth_token(rig.client, "vm-1", {}));
  // An empty port list is a Precondition failure, not an invalid argument.
  EXPECT_EQ(empty.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(empty.error().message,
            "a proxy token must allow at least one port ('allowedPorts' declares min: 1). Name the ports this "
            "token is for — the agent port plus any workload port reached through the endpoint.");
  auto no_id = run(create_zizorir_auth_token(rig.client, "", ports_of({9000})));
  EXPECT_EQ(no_id.error().message, check_identifier("zizorirIdentifier", "").error().message);
  // None of the four refusals reached the transport.
  EXPECT_TRUE(rig.transport->sent().empty());
}

TEST(CreateAuthToken, MissingKeyListsTheKeysPresent) {
  Rig rig;
  rig.transport->answer(200, R"({"authToken":{"Authorization":"Bearer abc"}})");
  auto token = run(create_zizorir_auth_token(rig.client, "vm-1", ports_of({9000})));
  ASSERT_FALSE(token);
  // A readable map without the key is Retryable and tagged AuthTokenMint; the message names the
  // keys present but none of their values.
  EXPECT_EQ(token.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(token.error().wire_kind, WireKind::AuthTokenMint);
  EXPECT_EQ(token.error().message,
            "the CreateZizorirAuthToken response carried no X-aws-proxy-auth key. The authToken member is a map, "
            "not a string, and that key is the header value (keys present: [\"Authorization\"]).");
  // Only one request went out, so the Retryable kind causes no retry inside this call.
  EXPECT_EQ(rig.transport->sent().size(), 1u);  // not retried
}

// An unreadable answer may still hold a credential: its error shows neither the body nor a value.
TEST(CreateAuthToken, UnreadableAnswerNeverQuotesItsValues) {
  // Four unreadable shapes: a string instead of a map, a non-string value in the map, text after
  // the JSON, and a duplicated key. Each must fail as Platform.
  for (const char* body : {R"({"authToken":"tok-SECRET"})", R"({"authToken":{"X-aws-proxy-auth":"tok-SECRET","n":5}})",
                           R"({"authToken":{"X-aws-proxy-auth":"tok-SECRET"}} trailing)",
                           R"({"authToken":{"X-aws-proxy-auth":"tok-SECRET"},"authToken":{}})"}) {
    Rig rig;
    rig.transport->answer(200, body);
    auto token = run(create_zizorir_auth_token(rig.client, "vm-1", ports_of({9000})));
    ASSERT_FALSE(token) << body;
    const Error& e = token.error();
    EXPECT_EQ(e.kind, ErrorKind::Platform);
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
    EXPECT_EQ(e.debug().find("SECRET"), std::string::npos) << e.debug();
    EXPECT_NE(e.message.find("could not read the CreateZizorirAuthToken response ("), std::string::npos);
    // The message gives the body's length in bytes instead of its text.
    EXPECT_NE(e.message.find(codec::cat(std::string_view(body).size(), " bytes, not shown")), std::string::npos);
  }
  Rig rig;
  rig.transport->answer(200, R"({"authToken":"tok-SECRET"})");
  auto token = run(create_zizorir_auth_token(rig.client, "vm-1", ports_of({9000})));
  // A type error names the JSON type but withholds the string value itself.
  EXPECT_NE(token.error().message.find("invalid type: string (value withheld), expected"), std::string::npos)
      << token.error().message;
}

TEST(ControlPlaneBackend, MintsForTheDaemonPortOrTheGivenPorts) {
  Rig rig;
  rig.client.daemon_port = 8000;
  // The backend gets a const shared copy of the rig's client, which still points at the same
  // transport and clock.
  auto client = std::make_shared<const ControlPlaneClient>(rig.client);
  ControlPlaneBackend backend("vm-9", client);
  // The two answers are consumed in order: "a" for the first mint, "b" for the second.
  rig.transport->answer(200, R"({"authToken":{"X-aws-proxy-auth":"a"}})")
      .answer(200, R"({"authToken":{"X-aws-proxy-auth":"b"}})");
  auto own = run(backend.mint_proxy_token());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (ProxyHeaders{{"X-aws-proxy-auth", "a"}, {"X-aws-proxy-port", "8000"}}));
  // The repeated port is sent twice as given, yet the port header still reports the client's
  // daemon port 8000.
  auto others = run(backend.mint_proxy_token_for_ports({8080, 8080}));
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, (ProxyHeaders{{"X-aws-proxy-auth", "b"}, {"X-aws-proxy-port", "8000"}}));
  const auto sent = rig.transport->sent();
  EXPECT_EQ(sent[0].body, R"({"expirationInMinutes":60,"allowedPorts":[{"port":8000}]})");
  EXPECT_EQ(sent[1].body, R"({"expirationInMinutes":60,"allowedPorts":[{"port":8080},{"port":8080}]})");
  EXPECT_EQ(sent[1].path, "/2025-09-09/vuzevoro/vm-9/auth-token");
  // An empty list is refused here too, with the same Precondition kind.
  auto none = run(backend.mint_proxy_token_for_ports({}));
  EXPECT_EQ(none.error().kind, ErrorKind::Precondition);
}

}  // namespace
}  // namespace zz::control
