/*
 * Tests the image create and lookup calls against an ImageRig, whose fake transport replies with
 * queued answers in order and records each request sent. CreateZizorirImage bodies are compared as
 * exact JSON text, which pins member order and the client token derived from the rig's token
 * bytes. The lookup tests check how 404s, retryable refusals, paging and bad names become answers
 * or errors.
 */
#include <gtest/gtest.h>

#include "components/app/control/ops/images_admin.hpp"
#include "components/app/images/ops/create_image.hpp"
#include "components/app/images/ops/lookups.hpp"
#include "components/app/images/stanza.hpp"
#include "tests/unit/components/app/images/ops/image_rig.hpp"

namespace zz::images::create_lookup_test {
namespace {

using namespace testing;

// A create answer that carries every member the reader requires, including imageVersion.
const std::string kCreated = R"({"imageArn":"arn:img","name":"web","state":"CREATING","imageVersion":"1"})";

// A request with no log settings, built with the default daemon port and the request's own base
// image.
ImageBuildRequest plain_request() {
  ImageBuildRequest r = new_image_build_request("web", "", "s3://b/k/artifact.zip", "arn:aws:iam::123456789012:role/b");
  r.dockerfile = default_dockerfile(control::kDefaultDaemonPort, std::nullopt, r.base_image, std::nullopt);
  return r;
}

TEST(CreateImage, MembersInOrderFreshTokensAndAResolvedStream) {
  ImageRig rig;
  // Three answers, consumed in order, for the three creates this test makes.
  rig.transport->answer(200, kCreated).answer(200, kCreated).answer(200, kCreated);
  auto created = run(create_image(rig.client, plain_request()));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->image_arn, "arn:img");
  // No stream is reported when the request names none.
  EXPECT_FALSE(created->log_stream);
  // The base image ARN is built for us-east-1 and the hooks default to 30 s. The token joins
  // "create", the name, and the hex of the rig's first eight token bytes.
  EXPECT_EQ(rig.transport->sent()[0].body,
            R"({"name":"web","baseImageArn":"arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1",)"
            R"("buildRoleArn":"arn:aws:iam::123456789012:role/b","codeArtifact":{"uri":"s3://b/k/artifact.zip"},)"
            R"("cpuConfigurations":[{"architecture":"ARM_64"}],"resources":[{"minimumMemoryInMiB":2048}],)"
            R"("hooks":{"port":9000,"zizorirHooks":{"run":"ENABLED","runTimeoutInSeconds":30,"resume":"ENABLED",)"
            R"("resumeTimeoutInSeconds":30,"suspend":"ENABLED","suspendTimeoutInSeconds":30,"terminate":"ENABLED",)"
            R"("terminateTimeoutInSeconds":30},"zizorirImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":30,)"
            R"("validate":"ENABLED","validateTimeoutInSeconds":30}},"clientToken":"create-web-0001020304050607"})");

  ImageBuildRequest logged = plain_request();
  logged.log_group = "/builds";
  logged.log_stream = "run";
  logged.repair_guest_identity = true;
  logged.token_scope = "scope";
  // Both timeouts are raised from the 30 s default, so the body below must show 60 and 3600.
  logged.run_hook_timeout = *control::run_hook_timeout(60);
  logged.build_hook_timeout = *control::build_hook_timeout(3600);
  created = run(create_image(rig.client, logged));
  ASSERT_TRUE(created) << created.error().message;
  // The stream name gets the next eight token bytes as a suffix, so each create writes to its own
  // stream.
  EXPECT_EQ(created->log_stream, std::optional<std::string>("run/08090a0b0c0d0e0f"));
  EXPECT_EQ(created->log_group, std::optional<std::string>("/builds"));
  // Index 1 is this create's request; the plain create's request sits at index 0.
  const std::string body = *rig.transport->sent()[1].body;
  EXPECT_NE(body.find(R"("runTimeoutInSeconds":60)"), std::string::npos);
  EXPECT_NE(body.find(R"("readyTimeoutInSeconds":3600)"), std::string::npos);
  // The additional capabilities and the logging come after the hooks. The token uses the token
  // scope in place of the image name, with the token bytes that follow the stream's.
  EXPECT_NE(body.find(R"(}},"additionalOsCapabilities":["ALL"],"logging":{"cloudWatch":{"logGroup":"/builds",)"
                      R"("logStream":"run/08090a0b0c0d0e0f"}},"clientToken":"create-scope-1011121314151617"})"),
            std::string::npos);

  ImageBuildRequest group_only = plain_request();
  group_only.log_group = "/builds";
  ASSERT_TRUE(run(create_image(rig.client, group_only)));
  // A group without a stream still sends logging, carrying only the group.
  EXPECT_NE(rig.transport->sent()[2].body->find(R"("logging":{"cloudWatch":{"logGroup":"/builds"}})"),
            std::string::npos);
}

TEST(CreateImage, ALocalRefusalSendsNothingAndAMissingAnswerMemberFailsTheRead) {
  ImageRig rig;
  ImageBuildRequest bad = plain_request();
  bad.log_stream = "run";  // without a group
  // A stream without a group is refused before any request goes out.
  EXPECT_EQ(run(create_image(rig.client, bad)).error().kind, ErrorKind::InvalidArg);
  EXPECT_TRUE(rig.transport->sent().empty());

  // This answer lacks imageVersion, which the reader requires.
  rig.transport->answer(200, R"({"imageArn":"a","name":"n","state":"CREATING"})");
  auto unread = run(create_image(rig.client, plain_request()));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, ErrorKind::Platform);
  // The message starts with this fixed text, and the reader's detail follows inside the
  // parentheses.
  EXPECT_EQ(unread.error().message.rfind("could not read the CreateZizorirImage response (", 0), 0u);
}

TEST(GetZizorirImage, AbsentIsAnAnswerAndARetryableRefusalIsRetried) {
  ImageRig rig;
  // Answers in order: 404 for the first lookup, then 503 and a DELETING image for the second
  // lookup, then DELETED for the classify call.
  rig.transport->answer(404, R"({"message":"none"})")
      .answer(503, R"({"message":"busy"})")
      .answer(200, image_answer("DELETING"))
      .answer(200, image_answer("DELETED"));
  auto absent = run(get_zizorir_image(rig.client, "web"));
  ASSERT_TRUE(absent);
  // A 404 is a successful lookup that holds no image, not an error.
  EXPECT_FALSE(*absent);
  auto present = run(get_zizorir_image(rig.client, "web"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->state, "DELETING");
  // The 503 request was sent again, so two lookups cost three requests.
  EXPECT_EQ(rig.transport->sent().size(), 3u);
  EXPECT_EQ(*run(classify_found_image(rig.client, "web")), false);  // DELETED is gone, not on its way
  // A 257-character name is refused locally, so the rig's queue is not touched.
  EXPECT_EQ(run(get_zizorir_image(rig.client, std::string(257, 'x'))).error().kind, ErrorKind::InvalidArg);
}

TEST(FindImageByName, OnlyAnExactNameCountsAndTheListingStopsAtIt) {
  auto item = [](std::string_view name) {
    // Builds a listing item whose ARN and name both come from the given name.
    return codec::cat(R"({"imageArn":"arn:)", name, R"(","name":")", name, R"(","state":"CREATED"})");
  };
  ImageRig rig;
  // The second page still carries a token, so the test can show it is not followed once web is
  // found.
  rig.transport->answer(200, codec::cat(R"({"items":[)", item("web-2"), R"(],"nextToken":"t"})"))
      .answer(200, codec::cat(R"({"items":[)", item("web"), R"(],"nextToken":"never read"})"));
  auto found = run(control::find_image_by_name(rig.client, "web"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->image_arn, "arn:web");
  // web-2 only contains the filter text and is skipped, so the second page is fetched with the
  // first page's token.
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"GET /2025-09-09/zizorir-images?nameFilter=web",
                                                              "GET /2025-09-09/zizorir-images?nameFilter=web&nextToken=t"}));
  ImageRig near;
  near.transport->answer(200, codec::cat(R"({"items":[)", item("web-2"), "]}"));
  // A near match on its own yields no image.
  EXPECT_FALSE(*run(control::find_image_by_name(near.client, "web")));
  // A name with a space is refused as invalid.
  EXPECT_EQ(run(control::find_image_by_name(near.client, "a b")).error().kind, ErrorKind::InvalidArg);
}

TEST(BestEffortListings, AnyFailureIsNothing) {
  ImageRig rig;
  rig.transport->answer(200, R"({"items":[]})")
      .answer(200, codec::cat(R"({"items":[)", build_item("b1", "PENDING"), R"(],"nextToken":"n"})"))
      .answer(404, R"({"message":"gone"})");
  // An empty listing reads as nothing, the same as a failure.
  EXPECT_FALSE(run(image_versions_page(rig.client, "web")));
  // The first page had an item and a token, but the 404 on the next page turns the whole listing
  // into nothing rather than a partial one.
  EXPECT_FALSE(run(image_builds_page(rig.client, "web", "1")));
}

}  // namespace
}  // namespace zz::images::create_lookup_test
