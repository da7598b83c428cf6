/*
 * Tests `SignedAwsServices`, the signed S3 and STS client built by `make_signed_aws_services`. A
 * local `TestServer` stands in for the services via endpoint overrides in the loopback
 * environment, and its recorded requests show what was sent. The tests cover key encoding, the
 * choice between virtual-host and path URLs, bucket-name checks made before any request, PutObject
 * signing, retry and deadline, the GetCallerIdentity account parse, and how the control-plane
 * client's adapters hand out these services for another region.
 */
#include "components/edges/control/signed_aws_services.hpp"

#include <gtest/gtest.h>

#include "components/wiring/control/connect.hpp"
#include "env.hpp"
#include "platform/runtime/block_on.hpp"
#include "test_server.hpp"

namespace zz::control {
namespace {

using zz::testing::Reply;
using zz::testing::TestServer;

// Builds the services synchronously, in us-west-2 unless told otherwise, with the loopback
// environment plus any overrides.
std::shared_ptr<AwsServices> services(std::map<std::string, std::string> extra = {}, Region region = Region::us_west_2()) {
  auto s = rt::block_on(make_signed_aws_services(std::move(region), testing::loopback_env(std::move(extra))));
  if (!s) ADD_FAILURE() << s.error().message;
  return *s;
}

// Keys split on "/" and each piece is percent-encoded, so leading, doubled and trailing slashes
// survive. "+", "=" and each non-ASCII byte become uppercase hex escapes.
TEST(EncodeObjectKey, KeepsSlashesAndEncodesEachPiece) {
  EXPECT_EQ(encode_object_key("a/b c/d"), "a/b%20c/d");
  EXPECT_EQ(encode_object_key("/lead//trail/"), "/lead//trail/");
  EXPECT_EQ(encode_object_key("z\xC3\xA9+=.zip"), "z%C3%A9%2B%3D.zip");
}

TEST(PutObjectUrl, AddressingStyleFollowsTheBucketAndTheEndpoint) {
  auto s = services();
  auto* signed_services = dynamic_cast<SignedAwsServices*>(s.get());
  // A bucket without dots is addressed as a subdomain, while a dotted bucket forces path style.
  EXPECT_EQ(signed_services->put_object_url("mybucket", "a/b c/d").value(),
            "https://mybucket.s3.us-west-2.amazonaws.com/a/b%20c/d");
  EXPECT_EQ(signed_services->put_object_url("my.bucket", "a/b c/d").value(),
            "https://s3.us-west-2.amazonaws.com/my.bucket/a/b%20c/d");
  EXPECT_EQ(signed_services->sts_url(), "https://sts.us-west-2.amazonaws.com/");
  // With an endpoint override, S3 always uses path style with the trailing slash dropped, and the
  // STS URL always ends in "/".
  auto local = services({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:5000/"}, {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:5001"}});
  auto* l = dynamic_cast<SignedAwsServices*>(local.get());
  EXPECT_EQ(l->put_object_url("mybucket", "k").value(), "http://127.0.0.1:5000/mybucket/k");
  EXPECT_EQ(l->sts_url(), "http://127.0.0.1:5001/");
}

TEST(PutObject, ABucketNameOutsideTheRulesIsRefusedBeforeAnythingIsSent) {
  TestServer server([](const auto&) { return Reply(); });
  auto s = services({{"AWS_ENDPOINT_URL_S3", server.base_url()}});
  // Rejected names: uppercase or underscore, URL punctuation, fewer than three characters, doubled
  // dots, an IPv4 form, and a trailing hyphen.
  for (std::string bucket : {"My_Bucket", "evil.com/x?", "ab", "a..b", "192.168.0.1", "bucket-"}) {
    auto r = rt::block_on(s->put_object(bucket, "k", "body"));
    ASSERT_FALSE(r) << bucket;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message.rfind("the bucket name \"", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("\" breaks the S3 bucket naming rules: "), std::string::npos);
  }
  // The server saw nothing, so validation happens before any request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(PutObject, SendsTheZipSignedForS3AndMapsRefusals) {
  // The server answers by target: 200 for one key, 204 for another, and 403 AccessDenied
  // otherwise.
  TestServer server([](const zz::testing::ReceivedRequest& r) {
    if (r.target == "/bucket-ok/a/b%20c/d") return Reply().with_status(200);
    if (r.target == "/bucket-204/k") return Reply().with_status(204);
    return Reply().with_status(403).with_body("<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  });
  auto s = services({{"AWS_ENDPOINT_URL_S3", server.base_url()}});
  ASSERT_TRUE(rt::block_on(s->put_object("bucket-ok", "a/b c/d", "PK\x03\x04")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "PK\x03\x04");
  EXPECT_EQ(seen[0].headers.find("content-type"), std::optional<std::string_view>("application/zip"));
  EXPECT_TRUE(seen[0].headers.find("x-amz-content-sha256"));
  // The signature scope names the region and the s3 service.
  EXPECT_NE(seen[0].headers.find("authorization")->find("/us-west-2/s3/aws4_request"), std::string_view::npos);

  // 204 is not a success for PutObject; it maps to a `Platform` error.
  auto r204 = rt::block_on(s->put_object("bucket-204", "k", "x"));
  ASSERT_FALSE(r204);
  EXPECT_EQ(r204.error().kind, ErrorKind::Platform);
  EXPECT_EQ(r204.error().message, "PutObject s3://bucket-204/k failed with HTTP 204: the service sent no error code.");

  auto denied = rt::block_on(s->put_object("bucket-no", "k", "x"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::Credentials);
  // One request per call, three in all: the 403 was not retried.
  EXPECT_EQ(server.requests().size(), 3u) << "refusals other than Retryable ones are not retried";
}

TEST(PutObject, EveryAttemptSendsTheSameSharedBodyUnderADeadlineThatGrowsWithIt) {
  int seen = 0;
  TestServer server([&seen](const zz::testing::ReceivedRequest&) {
    // The first attempt gets a `Retryable` 503 and the second succeeds, so exactly two requests
    // arrive.
    return Reply().with_status(++seen == 1 ? 503 : 200);
  });
  auto s = services({{"AWS_ENDPOINT_URL_S3", server.base_url()}});
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The patterned 3 MiB + 17 byte body makes any truncated or altered resend compare unequal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(rt::block_on(s->put_object("bucket-ok", "k.zip", body)));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].body, body);
  // 900 s plus one second per whole MiB. The 17 extra bytes add nothing (903 s), and 5 GiB = 5120
  // MiB gives 6020 s.
  EXPECT_EQ(put_object_deadline(0), std::chrono::seconds(900));
  EXPECT_EQ(put_object_deadline(body.size()), std::chrono::seconds(903));
  EXPECT_EQ(put_object_deadline(5368709120), std::chrono::seconds(900 + 5120));
}

TEST(CallerIdentity, ReadsTheTwelveDigitAccount) {
  struct Row {
    std::string body;
    std::optional<std::string> account;
  };
  // Eleven digits, or twelve characters with a letter, are refused; only exactly twelve digits
  // pass.
  const std::vector<Row> rows = {
      {"<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
       "</GetCallerIdentityResult></GetCallerIdentityResponse>",
       "123456789012"},
      {"<R><Account>12345678901</Account></R>", std::nullopt},
      {"<R><Account>12345678901a</Account></R>", std::nullopt},
  };
  for (const Row& row : rows) {
    // A fresh server per row keeps each row's request count at one.
    TestServer server([&](const auto&) { return Reply().with_status(200).with_body(row.body); });
    auto s = services({{"AWS_ENDPOINT_URL_STS", server.base_url()}});
    auto r = rt::block_on(s->caller_identity());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/");
    // GetCallerIdentity is a form-encoded POST to "/".
    EXPECT_EQ(seen[0].body, "Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(seen[0].headers.find("content-type"),
              std::optional<std::string_view>("application/x-www-form-urlencoded; charset=utf-8"));
    if (row.account) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *row.account);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Platform);
      EXPECT_EQ(r.error().message, "GetCallerIdentity answered 200 with no twelve-digit Account: " + row.body);
    }
  }
}

TEST(MakeSignedAwsServices, RefusesARegionThatIsNotAHostLabel) {
  // A dot makes "a.b" more than one host label, so construction fails with `InvalidArg`.
  auto s = rt::block_on(make_signed_aws_services(unlisted_region("a.b"), testing::loopback_env()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::InvalidArg);
}

// The client is built for us-east-1 but asked for eu-west-1 services. The signature scope follows
// the requested region, and the S3 override from the client's environment still applies.
TEST(SystemAdaptersOfAClient, HandOutTheSignedServicesOfTheClientsEnvironment) {
  TestServer server([](const zz::testing::ReceivedRequest&) { return Reply().with_status(200); });
  auto env = testing::loopback_env({{"AWS_ENDPOINT_URL_S3", server.base_url()}});
  auto client = rt::block_on(connect_control_plane_in(Region::us_east_1(), env));
  ASSERT_TRUE(client) << client.error().message;
  auto made = rt::block_on((*client)->adapters->aws_services(Region::eu_west_1()));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(rt::block_on((*made)->put_object("bucket-ok", "k", "x")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].headers.find("authorization")->find("/eu-west-1/s3/aws4_request"), std::string_view::npos);
}

}  // namespace
}  // namespace zz::control
