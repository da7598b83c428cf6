/*
 * Tests the signed control-plane transport built by `connect_control_plane_in`. A local
 * `TestServer` replaces the Lambda endpoint through `AWS_ENDPOINT_URL_LAMBDA`. The tests cover how
 * error-type headers are reduced, which headers a signed GET carries, that any HTTP status comes
 * back as a response, and that calls fail without sending when no credentials resolve. They also
 * check that connection failures are retryable, how the endpoint follows overrides and region,
 * that the region is validated before anything else, and that an unloadable trust bundle stops
 * construction.
 */
#include "components/edges/control/signed_transport.hpp"

#include <gtest/gtest.h>

#include "components/app/control/call/call_control.hpp"
#include "components/wiring/control/connect.hpp"
#include "env.hpp"
#include "platform/runtime/block_on.hpp"
#include "test_server.hpp"

namespace zz::control {
namespace {

using zz::testing::Reply;
using zz::testing::TestServer;

SharedClient connect_to(const TestServer& server, std::map<std::string, std::string> extra = {}) {
  // Always overrides the Lambda endpoint with the test server, replacing any value passed in
  // `extra`.
  extra["AWS_ENDPOINT_URL_LAMBDA"] = server.base_url();
  auto client = rt::block_on(connect_control_plane_in(Region::us_west_2(), testing::loopback_env(extra)));
  if (!client) ADD_FAILURE() << client.error().message;
  return *client;
}

TEST(ReduceErrorType, TakesTheBareCode) {
  // Surrounding whitespace is trimmed and everything from the first ":" is dropped. Only text
  // after the first "#" is kept, so "a#b#c" becomes "b#c".
  EXPECT_EQ(reduce_error_type("ValidationException:http://internal.amazon.com/coral/com.amazon.coral.validate/"),
            "ValidationException");
  EXPECT_EQ(reduce_error_type("  ThrottlingException \t"), "ThrottlingException");
  EXPECT_EQ(reduce_error_type("aws.protocoltests#ConflictException:extra"), "ConflictException");
  EXPECT_EQ(reduce_error_type("a#b#c"), "b#c");
  // Non-ASCII bytes or control characters give nothing, while an empty header stays empty.
  EXPECT_EQ(reduce_error_type("Caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(reduce_error_type("bad\x01"), std::nullopt);
  EXPECT_EQ(reduce_error_type(""), "");
}

TEST(SignedControlTransport, AGetCarriesTheJsonContentTypeAndAnEmptyBody) {
  TestServer server([](const auto&) { return Reply().with_status(200).with_body("{}"); });
  SharedClient client = connect_to(server);
  auto r = rt::block_on(client->transport->call(ControlRequest{"/2025-09-09/zizorirs/z%2F1", {}, "GetZizorir", ControlMethod::Get}));
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/2025-09-09/zizorirs/z%2F1");
  // Even a bodyless GET sends the JSON content type.
  EXPECT_EQ(seen[0].headers.find("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(seen[0].body, "");
  auto auth = seen[0].headers.find("authorization");
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("Credential=AKIDEXAMPLE/"), std::string_view::npos);
  EXPECT_NE(auth->find("/us-west-2/lambda/aws4_request"), std::string_view::npos);
  // Exactly content-type, host and x-amz-date are signed, under the us-west-2 lambda scope.
  EXPECT_NE(auth->find("SignedHeaders=content-type;host;x-amz-date"), std::string_view::npos);
}

TEST(SignedControlTransport, AnyStatusIsAResponseWithItsReducedErrorType) {
  TestServer server([](const auto&) {
    return Reply().with_status(500).with_header("x-amzn-errortype", "InternalServerException:http://x").with_body("oops");
  });
  SharedClient client = connect_to(server);
  // `transport->call` returns any status as a response, with the reduced error type and the raw
  // body. The JSON body is forwarded unchanged.
  auto r = rt::block_on(client->transport->call(ControlRequest{"/2025-09-09/x", std::string("{\"a\":1}"), "RunZizorir", ControlMethod::Post}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->error_type, "InternalServerException");
  EXPECT_EQ(r->body, "oops");
  EXPECT_EQ(server.requests().at(0).body, "{\"a\":1}");
}

TEST(SignedControlTransport, NoCredentialsFailsTheCallAndSendsNothing) {
  TestServer server([](const auto&) { return Reply(); });
  auto env = testing::loopback_env({{"AWS_ENDPOINT_URL_LAMBDA", server.base_url()}});
  // No keys at all: shared files point nowhere and instance metadata is off, so the default chain
  // has nothing to find.
  auto no_keys = aws::Environment::from_map({{"AWS_EC2_METADATA_DISABLED", "true"},
                                             {"AWS_CONFIG_FILE", "/nonexistent/c"},
                                             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/k"},
                                             {"HOME", "/nonexistent"},
                                             {"AWS_ENDPOINT_URL_LAMBDA", server.base_url()}});
  auto client = rt::block_on(connect_control_plane_in(Region::us_east_1(), no_keys));
  ASSERT_TRUE(client) << "building needs no credentials";
  // Credentials resolve only at call time, and failing to resolve them is a `Credentials` error,
  // not a retryable one.
  auto r = rt::block_on(call_control((*client)->transport, ControlRequest{"/2025-09-09/x", {}, "GetZizorir", ControlMethod::Get}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Credentials);
  EXPECT_EQ(r.error().message.rfind("could not resolve credentials for GetZizorir: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find(". Waiting will not fix this — the identity is wrong or absent."), std::string::npos);
  EXPECT_TRUE(r.error().source);
  auto probe = rt::block_on((*client)->transport->credentials());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message.rfind("the default credential chain resolved no credentials for us-east-1: ", 0), 0u);
  // Neither the call nor the probe reached the server.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(SignedControlTransport, AnUnreachableEndpointIsRetryable) {
  // Port 1 of loopback has no listener; a port freed by a server of this test could be taken by
  // another test process running at the same time.
  const std::string url = "http://127.0.0.1:1";
  auto client = rt::block_on(connect_control_plane_in(Region::us_east_1(), testing::loopback_env({{"AWS_ENDPOINT_URL_LAMBDA", url}})));
  ASSERT_TRUE(client);
  auto r = rt::block_on((*client)->transport->call(ControlRequest{"/2025-09-09/x", {}, "GetZizorir", ControlMethod::Get}));
  ASSERT_FALSE(r);
  // A connection that cannot complete is `Retryable`, and the message names the full URL.
  EXPECT_EQ(r.error().kind, ErrorKind::Retryable);
  EXPECT_EQ(r.error().message.rfind("the GetZizorir request to " + url + "/2025-09-09/x did not complete: ", 0), 0u)
      << r.error().message;
}

TEST(ConnectControlPlane, TheEndpointFollowsTheSeamAndTheRegion) {
  struct Row {
    std::map<std::string, std::string> env;
    Region region;
    std::string endpoint;
  };
  // Default endpoints come from the region, listed or not. `AWS_ENDPOINT_URL` applies with its
  // trailing slash dropped, and the Lambda-specific variable wins over it.
  const std::vector<Row> rows = {
      {{}, Region::eu_west_1(), "https://lambda.eu-west-1.amazonaws.com"},
      {{}, unlisted_region("mx-central-1"), "https://lambda.mx-central-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}, Region::us_east_1(), "http://127.0.0.1:9"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}, {"AWS_ENDPOINT_URL_LAMBDA", "https://127.0.0.1:8"}},
       Region::us_east_1(), "https://127.0.0.1:8"},
  };
  for (const Row& row : rows) {
    auto client = rt::block_on(connect_control_plane_in(row.region, testing::loopback_env(row.env)));
    ASSERT_TRUE(client);
    auto* t = dynamic_cast<SignedControlTransport*>((*client)->transport.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->endpoint(), row.endpoint);
    // Every row gets daemon port 9000 and keeps the region it asked for.
    EXPECT_EQ((*client)->daemon_port, 9000);
    EXPECT_EQ((*client)->region, row.region);
  }
}

TEST(ConnectControlPlane, ARegionThatIsNotAHostLabelIsRefusedFirst) {
  // Refused names: dots or slashes, empty, a leading or trailing hyphen, a space, and 64
  // characters, one over the limit of 63.
  for (const std::string& name : std::vector<std::string>{"evil.com/x", "us-east-1.attacker.example", "", "-us", "us-", "us east", std::string(64, 'a')}) {
    // Even with a trust bundle that cannot load: the region check comes before anything else.
    auto client = rt::block_on(connect_control_plane_in(unlisted_region(name), testing::loopback_env({{"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}})));
    ASSERT_FALSE(client) << name;
    EXPECT_EQ(client.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(client.error().message.rfind("the region name \"", 0), 0u);
    EXPECT_NE(client.error().message.find(" cannot be part of a host name: a region name is letters, digits and \"-\", 1 to 63 characters, neither starting nor ending with \"-\""), std::string::npos);
  }
}

TEST(ConnectControlPlane, AnUnloadableTrustBundleCannotBuildTheHttpClient) {
  auto client = rt::block_on(connect_control_plane_in(Region::us_east_1(), testing::loopback_env({{"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}})));
  ASSERT_FALSE(client);
  // Here a bad trust bundle is a `Precondition`, while `SystemAdapters::daemon_transport` reports
  // the same cause as `Unexpected`.
  EXPECT_EQ(client.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(client.error().message.rfind("could not build the HTTP client: ", 0), 0u);
  EXPECT_TRUE(client.error().source);
}

}  // namespace
}  // namespace zz::control
