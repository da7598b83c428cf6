/*
 * Tests the image administration operations against a scripted transport: paged image and version
 * listings, build listing and lookup, status updates checked by readback, and image deletion with
 * retries. Small helpers build JSON answers. Each test checks the exact paths with percent-encoded
 * segments and page tokens, and that local argument checks refuse before any request. Retry timing
 * is observed through FakeClock's recorded sleeps, which never really wait.
 */
#include "components/app/control/ops/images_admin.hpp"

#include <gtest/gtest.h>

#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/shape_checks.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::control {
namespace {

using testing::Rig;
using testing::run;

// The name is used both as the ARN suffix and as the image name.
std::string image(std::string_view name) {
  return codec::cat(R"({"imageArn":"arn:)", name, R"(","name":")", name, R"(","state":"CREATED"})");
}
// Status defaults to ACTIVE; the update tests vary it to test the readback.
std::string version(std::string_view v, std::string_view status = "ACTIVE") {
  return codec::cat(R"({"baseImageArn":"arn:base","buildRoleArn":"arn:role","codeArtifact":{"uri":"s3://b/k"},)",
                    R"("imageArn":"arn:img","imageVersion":")", v, R"(","state":"CREATED","status":")", status,
                    R"(","createdAt":1.5})");
}
// Any extra text lands inside the object, so it must begin with a comma.
std::string build(std::string_view id, std::string_view extra = "") {
  return codec::cat(R"({"imageArn":"arn:img","imageVersion":"1","buildId":")", id,
                    R"(","buildState":"CREATED","architecture":"arm64","chipset":"graviton",)",
                    R"("chipsetGeneration":"4","createdAt":2.0)", extra, "}");
}

TEST(ListAllImages, ThreePagesInOrderWithEncodedTokens) {
  Rig rig;
  // The first request has no query, and the token "p/2" is sent encoded as p%2F2.
  rig.transport->answer(200, codec::cat(R"({"items":[)", image("a"), R"(],"nextToken":"p/2"})"))
      .answer(200, codec::cat(R"({"items":[)", image("b"), ",", image("a"), R"(],"nextToken":"p3"})"))
      .answer(200, codec::cat(R"({"items":[)", image("c"), "]}"));
  auto images = run(list_all_images(rig.client));
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{"GET /2025-09-09/zizorir-images",
                                                              "GET /2025-09-09/zizorir-images?nextToken=p%2F2",
                                                              "GET /2025-09-09/zizorir-images?nextToken=p3"}));
  std::vector<std::string> names;
  for (const auto& i : *images) names.push_back(i.name);
  // Image listings keep every item as sent: only the VM listing folds repeats.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "c"}));
  // Each page request is tagged with this operation name.
  EXPECT_EQ(rig.transport->sent()[0].operation, "ListZizorirImages");
}

TEST(ListAllImages, RepeatedTokenAndLaterFailureFailTheListing) {
  Rig repeated;
  // The second page repeats the first page's token, which fails the listing as a Protocol error
  // without a third request.
  repeated.transport->answer(200, R"({"items":[],"nextToken":"same"})").answer(200, R"({"items":[],"nextToken":"same"})");
  auto looped = run(list_all_images(repeated.client));
  EXPECT_EQ(looped.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(looped.error().message.rfind("ListZizorirImages answered page 2 with the nextToken \"same\"", 0), 0u);

  Rig failing;
  // A later page that is a JSON array, not an object, fails the whole listing as Platform, and
  // page one's items are dropped.
  failing.transport->answer(200, codec::cat(R"({"items":[)", image("a"), R"(],"nextToken":"t"})")).answer(200, "[]");
  EXPECT_EQ(run(list_all_images(failing.client)).error().kind, ErrorKind::Platform);
}

TEST(ListImageVersions, PagesAndIdentifierCheck) {
  Rig rig;
  rig.transport->answer(200, codec::cat(R"({"items":[)", version("1"), R"(],"nextToken":"n"})"))
      .answer(200, codec::cat(R"({"items":[)", version("2"), "]}"));
  // The identifier is a single encoded path segment, so its space becomes %20.
  auto versions = run(list_image_versions(rig.client, "web app"));
  ASSERT_TRUE(versions) << versions.error().message;
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[1].image_version, "2");
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/zizorir-images/web%20app/versions",
                                      "GET /2025-09-09/zizorir-images/web%20app/versions?nextToken=n"}));
  Rig local;
  // An empty identifier gets check_identifier's message and sends nothing.
  EXPECT_EQ(run(list_image_versions(local.client, "")).error().message,
            check_identifier("imageIdentifier", "").error().message);
  EXPECT_TRUE(local.transport->sent().empty());
}

TEST(ListImageBuilds, ListedBuildsCarryNoSnapshotAndVersionIsNonBlank) {
  Rig rig;
  // The extra field gives this build a stateReason of "r".
  rig.transport->answer(200, codec::cat(R"({"items":[)", build("b-1", R"(,"stateReason":"r")"), "]}"));
  auto builds = run(list_image_builds(rig.client, "web", "1"));
  ASSERT_TRUE(builds) << builds.error().message;
  ASSERT_EQ(builds->size(), 1u);
  EXPECT_FALSE((*builds)[0].snapshot_build);
  // The description is the id, the state and the chipset generation, with the reason after a dash.
  EXPECT_EQ(build_description((*builds)[0]), "b-1 CREATED (chipset generation 4) — r");
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/zizorir-images/web/versions/1/builds"}));

  Rig local;
  // The version goes through check_non_blank, which refuses "1\n".
  EXPECT_EQ(run(list_image_builds(local.client, "web", "1\n")).error().message,
            check_non_blank("imageVersion", "1\n").error().message);
  EXPECT_TRUE(local.transport->sent().empty());
}

TEST(GetImageBuild, ReadsSnapshotSizesAndChecksInOrder) {
  Rig rig;
  // The build id "b/7" becomes the encoded segment b%2F7, and the snapshot holds only a disk size.
  rig.transport->answer(200, build("b/7", R"(,"snapshotBuild":{"diskSnapshotSizeInBytes":4096})"));
  auto one = run(get_image_build(rig.client, "web", "1", "b/7"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/zizorir-images/web/versions/1/builds/b%2F7"}));
  EXPECT_EQ(rig.transport->sent()[0].operation, "GetZizorirImageBuild");
  // Only the disk size is listed, since it is the only snapshot size present.
  EXPECT_EQ(build_description(*one), "b/7 CREATED (chipset generation 4), disk 4096 bytes");

  Rig local;
  // Checks run identifier, then version, then build id, and only the first failure is reported:
  // with an empty identifier the blank version is never mentioned.
  EXPECT_EQ(run(get_image_build(local.client, "", " ", " ")).error().message,
            check_identifier("imageIdentifier", "").error().message);
  EXPECT_EQ(run(get_image_build(local.client, "web", " ", " ")).error().message,
            check_non_blank("imageVersion", " ").error().message);
  EXPECT_EQ(run(get_image_build(local.client, "web", "1", "")).error().message,
            check_non_blank("buildId", "").error().message);
  EXPECT_TRUE(local.transport->sent().empty());
}

TEST(ImageDescriptions, AllSizesAndVersionReasons) {
  ImageBuildRecord b;
  b.build_id = "b-7";
  b.build_state = "CREATED";
  b.chipset_generation = "4";
  // The three sizes are read as memory, code and disk, in that order.
  b.snapshot_build = SnapshotBuild{1024, 2048, 4096};
  EXPECT_EQ(build_description(b), "b-7 CREATED (chipset generation 4), memory 1024 bytes, code 2048 bytes, disk 4096 bytes");
  ZizorirImageVersionSummaryWire v;
  v.image_version = "3";
  v.state = "FAILED";
  v.status = "INACTIVE";
  // A version reads "version state / status", with the reason in parentheses only when one is set.
  EXPECT_EQ(version_description(v), "3 FAILED / INACTIVE");
  v.state_reason = "the reason";
  EXPECT_EQ(version_description(v), "3 FAILED / INACTIVE (the reason)");
}

TEST(UpdateImageVersionStatus, SendsTheStatusAndChecksTheReadback) {
  Rig rig;
  // The readback shows INACTIVE, matching the request, so the update succeeds.
  rig.transport->answer(200, version("1", "INACTIVE"));
  auto readback = run(update_image_version_status(rig.client, "web", "1", ImageVersionStatus::Inactive));
  ASSERT_TRUE(readback) << readback.error().message;
  const auto sent = rig.transport->sent();
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "PATCH /2025-09-09/zizorir-images/web/versions/1");
  EXPECT_EQ(sent[0].body, R"({"status":"INACTIVE"})");
  // The body is exactly the 21 bytes above, with no whitespace.
  EXPECT_EQ(sent[0].body->size(), 21u);
  EXPECT_EQ(sent[0].operation, "UpdateZizorirImageVersion");

  Rig mismatch;
  // A 200 whose readback still says ACTIVE is turned into a Platform error.
  mismatch.transport->answer(200, version("1", "ACTIVE"));
  auto wrong = run(update_image_version_status(mismatch.client, "web", "1", ImageVersionStatus::Inactive));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Platform);
  EXPECT_EQ(wrong.error().message,
            "UpdateZizorirImageVersion answered 2xx for version 1 of web but read back status ACTIVE rather than "
            "the requested INACTIVE. A version that is still ACTIVE is one RunZizorir will still launch, so "
            "treating the 200 as the change having taken would leave a retired version reachable.");

  Rig local;
  // This update checks the version with check_version_shape rather than check_non_blank.
  EXPECT_EQ(run(update_image_version_status(local.client, "web", "1\n", ImageVersionStatus::Active)).error().message,
            check_version_shape("imageVersion", "1\n").error().message);
  EXPECT_TRUE(local.transport->sent().empty());
}

TEST(ParseImageVersionStatus, ExactSpellingsOnly) {
  // Only the exact uppercase spellings parse; "active" is an invalid argument.
  EXPECT_EQ(parse_image_version_status("ACTIVE").value(), ImageVersionStatus::Active);
  EXPECT_EQ(parse_image_version_status("INACTIVE").value(), ImageVersionStatus::Inactive);
  auto refused = parse_image_version_status("active");
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(refused.error().message,
            "unknown image version status \"active\": UpdateZizorirImageVersion takes ACTIVE or INACTIVE.");
}

// Builds a single page with no nextToken, its version items joined by commas.
std::string versions_page(std::initializer_list<const char*> vs) {
  std::string items;
  for (const char* v : vs) {
    if (!items.empty()) items.push_back(',');
    items.append(version(v));
  }
  return codec::cat(R"({"items":[)", items, "]}");
}

TEST(DeleteImage, DeletesEveryVersionButTheFirstThenTheImage) {
  Rig rig;
  // Three versions are listed; the first is kept, the other two are deleted, and then the image
  // delete answers DELETING, which counts as success.
  rig.transport->answer(200, versions_page({"1.0", "2.0", "3.0"}))
      .answer(204, "")
      .answer(204, "")
      .answer(200, R"({"imageIdentifier":"web","state":"DELETING"})");
  // The arguments are the attempt count (20) and the pause between attempts (15 s); success on the
  // first attempt means no sleep.
  EXPECT_TRUE(run(delete_image(rig.client, "web", 20, TimeSpan::from_secs(15))));
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"GET /2025-09-09/zizorir-images/web/versions",
                                      "DELETE /2025-09-09/zizorir-images/web/versions/2.0",
                                      "DELETE /2025-09-09/zizorir-images/web/versions/3.0",
                                      "DELETE /2025-09-09/zizorir-images/web"}));
  EXPECT_EQ(rig.transport->sent()[1].operation, "DeleteZizorirImageVersion");
  EXPECT_EQ(rig.transport->sent()[3].operation, "DeleteZizorirImage");
  EXPECT_TRUE(rig.clock->sleeps.empty());
}

TEST(DeleteImage, RetriesAfterARefusalWithBackoffOnTheClock) {
  Rig rig;
  // There is only one version, so nothing is deleted before the image. The image delete gets a
  // 409, and after one 15 s pause the whole attempt repeats: list again, then DELETING.
  rig.transport->answer(200, versions_page({"1"}))
      .answer(409, R"({"message":"image is CREATING"})")
      .answer(200, versions_page({"1"}))
      .answer(200, R"({"imageIdentifier":"web","state":"DELETING"})");
  EXPECT_TRUE(run(delete_image(rig.client, "web", 3, TimeSpan::from_secs(15))));
  EXPECT_EQ(rig.clock->sleeps, (std::vector<TimeSpan>{TimeSpan::from_secs(15)}));
  // All four answers were used, which shows the retry re-lists the versions instead of only
  // repeating the image delete.
  EXPECT_EQ(rig.transport->unused(), 0u);
}

TEST(DeleteImage, FailedStateOnEveryAttemptIsFalse) {
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    // Each attempt is one listing plus one image delete that reads back DELETE_FAILED.
    rig.transport->answer(200, versions_page({"1"})).answer(200, R"({"imageIdentifier":"web","state":"DELETE_FAILED"})");
  }
  EXPECT_FALSE(run(delete_image(rig.client, "web", 3, TimeSpan::from_secs(2))));
  // Three failed attempts make six requests and two 2 s pauses, with no pause after the last
  // attempt.
  EXPECT_EQ(rig.clock->sleeps, (std::vector<TimeSpan>{TimeSpan::from_secs(2), TimeSpan::from_secs(2)}));
  EXPECT_EQ(rig.transport->sent().size(), 6u);
}

TEST(DeleteImage, ZeroAttemptsIsOneAndBadIdentifiersSendNothing) {
  Rig rig;
  // Zero attempts still runs one: the unreadable listing makes it fail at once, with no retry and
  // no sleep.
  rig.transport->answer(200, "not json");
  EXPECT_FALSE(run(delete_image(rig.client, "web", 0, TimeSpan::from_secs(15))));
  EXPECT_EQ(rig.transport->sent().size(), 1u);
  EXPECT_TRUE(rig.clock->sleeps.empty());

  Rig local;
  // An empty or 257-character identifier makes delete_image return false without any request.
  EXPECT_FALSE(run(delete_image(local.client, "", 5, TimeSpan{})));
  EXPECT_FALSE(run(delete_image(local.client, std::string(257, 'i'), 5, TimeSpan{})));
  EXPECT_TRUE(local.transport->sent().empty());
}

}  // namespace
}  // namespace zz::control
