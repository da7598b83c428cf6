/*
 * Drives wait_for_image through scripted control-plane answers that are used up in order, while
 * the fake clock records each sleep instead of waiting. A poll that keeps seeing CREATING past a
 * threshold triggers one check: the wait lists the versions and then the builds and calls the
 * image wedged if every build is still PENDING. Failure states are explained from the stateReasons
 * of versions and builds, a client-side deadline ends the wait at the first poll at or past it,
 * and deletion states or a 404 end it at once. Each test queues exactly the answers the wait
 * should use and compares messages verbatim.
 */
#include "components/app/images/ops/wait_image.hpp"

#include <gtest/gtest.h>

#include "tests/unit/components/app/images/ops/image_rig.hpp"

namespace zz::images {
namespace {

using namespace testing;

// The timeout defaults to 2700 s, so only the deadline test needs to set it.
BuildWait every(std::uint64_t poll_secs, std::uint64_t timeout_secs = 2700) {
  return BuildWait{.timeout = TimeSpan::from_secs(timeout_secs), .poll_interval = TimeSpan::from_secs(poll_secs)};
}

// The fixed end of the wedged message. Its leading ")" closes the parenthesised build list that
// comes before it.
constexpr std::string_view kWedgedTail =
    "). This is the clientToken replay signature — a clientToken is a permanent idempotency key, so a create whose "
    "token repeats an earlier one is replayed as a no-op: the image sits in CREATING with its builds never queued, "
    "cannot be deleted (CREATING forbids it), and its only version cannot be dropped either because it is the last "
    "one. Two images were wedged this way for ~15 hours (docs/PLATFORM.md, '`clientToken` is a permanent idempotency "
    "key'). Waiting will not help.";

// The first GET answers AVAILABLE, so no sleep is recorded. The version stays empty because the
// answer has no latestActiveImageVersion. The path shows the ARN's ':' percent-encoded as %3A.
TEST(WaitForImage, UsableAtOnceNeitherSleepsNorInventsAVersion) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("AVAILABLE"));
  auto image = run(wait_for_image(rig.client, "arn:img", every(15)));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->version, "");
  EXPECT_EQ(image->state, "AVAILABLE");
  EXPECT_TRUE(rig.clock->sleeps.empty());
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"GET /2025-09-09/zizorir-images/arn%3Aimg"});
}

// With every(120), the four CREATING answers are the polls at 0, 120, 240 and 360 s. Only the poll
// at 360 passes the threshold, so that poll runs the check on the single listed version "1". Both
// builds are PENDING, so the wait fails with BuildWedged and reports 360 s. b2's stateReason
// "queued" shows in parentheses.
TEST(WaitForImage, ExactlyAtTheThresholdNothingIsCheckedAfterItEveryPendingBuildIsWedged) {
  ImageRig rig;
  for (int i = 0; i < 4; ++i) rig.transport->answer(200, image_answer("CREATING"));
  rig.transport->answer(200, page({version_item("1")}))
      .answer(200, page({build_item("b1", "PENDING"), build_item("b2", "PENDING", R"(,"stateReason":"queued")")}));
  auto wedged = run(wait_for_image(rig.client, "arn:img", every(120)));
  ASSERT_FALSE(wedged);
  EXPECT_EQ(wedged.error().kind, ErrorKind::BuildWedged);
  EXPECT_EQ(wedged.error().message, codec::cat("build never scheduled after 360s: all 2 builds are still PENDING "
                                               "(b1 PENDING, b2 PENDING (queued)",
                                               kWedgedTail));
  // Polls at 0, 120, 240 (exactly the threshold: no check) and 360.
  EXPECT_EQ(rig.operations(), (std::vector<std::string>{"GetZizorirImage", "GetZizorirImage", "GetZizorirImage",
                                                        "GetZizorirImage", "ListZizorirImageVersions",
                                                        "ListZizorirImageBuilds"}));
}

// With every(300), the poll at 300 s is already past the threshold and runs the check. b2 is
// BUILDING, so a build has been scheduled and the wait goes on. The poll at 600 s makes no second
// listing, and the poll at 900 s sees CREATED. That gives three sleeps, and the version is taken
// from latestActiveImageVersion.
TEST(WaitForImage, TheCheckRunsOnceAndAScheduledBuildKeepsTheWaitGoing) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATING"))
      .answer(200, page({version_item("1")}))
      .answer(200, page({build_item("b1", "PENDING"), build_item("b2", "BUILDING")}))
      .answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATED", R"(,"latestActiveImageVersion":"1.0")"));
  auto image = run(wait_for_image(rig.client, "arn:img", every(300)));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->version, "1.0");
  EXPECT_EQ(rig.transport->unused(), 0u);
  EXPECT_EQ(rig.clock->sleeps.size(), 3u);
}

// The builds listing answers "not json". That inconclusive check does not count as wedged, the
// wait keeps polling, and UPDATED is treated as usable.
TEST(WaitForImage, AFailingListingIsNeverWedged) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATING"))
      .answer(200, page({version_item("1")}))
      .answer(200, "not json")
      .answer(200, image_answer("UPDATED"));
  EXPECT_TRUE(run(wait_for_image(rig.client, "arn:img", every(300))));
}

// Polls at 0, 15, …, 105 s make 8 requests. 105 is the first poll at or after the 100 s deadline,
// so the message reports 105 s rather than 100 s. All of these polls come before the build-check
// threshold.
TEST(WaitForImage, TheDeadlineEndsAtTheFirstPollAtOrAfterIt) {
  ImageRig rig;
  for (int i = 0; i < 8; ++i) rig.transport->answer(200, image_answer("CREATING"));
  auto late = run(wait_for_image(rig.client, "arn:img", every(15, 100)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(late.error().message,
            "image arn:img did not become usable (last state CREATING) within 105s. This is a client-side deadline: "
            "nothing was cancelled, so the resource is in whatever state the service last reported.");
  EXPECT_EQ(rig.transport->sent().size(), 8u);  // below the threshold: never checked
}

// latestFailedImageVersion is "2", but the first version page holds only "1" and a nextToken, so
// the wait fetches the next page to find version 2 and its stateReason. It then lists that
// version's builds and GETs each FAILED one. b1's GET returns 404, so b1 falls back to the label
// from the listing. b4's GET adds "chipset generation 4". The PENDING and SUCCEEDED builds are
// left out of the message.
TEST(WaitForImage, AFailedBuildIsExplainedAndAFailingBuildLookupFallsBackToItsLabel) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("FAILED", R"(,"latestFailedImageVersion":"2")"))
      .answer(200, codec::cat(R"({"items":[)", version_item("1"), R"(],"nextToken":"n"})"))
      .answer(200, page({version_item("2", R"(,"stateReason":"the base is gone")")}))
      .answer(200, page({build_item("b1", "FAILED", R"(,"stateReason":"disk full")"),
                         build_item("b2", "PENDING", R"(,"stateReason":"waiting")"), build_item("b3", "SUCCEEDED"),
                         build_item("b4", "FAILED", R"(,"stateReason":"no space")")}))
      .answer(404, R"({"message":"no such build"})")
      .answer(200, build_item("b4", "FAILED", R"(,"stateReason":"no space")"));
  auto failed = run(wait_for_image(rig.client, "arn:img", every(15)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Platform);
  EXPECT_EQ(failed.error().message,
            "the image build for web failed: FAILED. The service stated the cause: version 2 is FAILED because the "
            "base is gone; build b1 FAILED (disk full); build b4 FAILED (chipset generation 4) — no space. Full build "
            "logs are in /aws/lambda-zizorirs/web.");
  const auto sent = rig.transport->sent();
  // The fifth request goes image GET, version page 1, version page 2, builds listing, then the GET
  // of b1, nested under version 2.
  EXPECT_EQ(sent[4].path, "/2025-09-09/zizorir-images/arn%3Aimg/versions/2/builds/b1");
  EXPECT_EQ(sent[4].operation, "GetZizorirImageBuild");
}

// DELETE_FAILED with no stateReason on the only listed version and an empty builds page. With no
// cause stated anywhere, the message points at the build role's log permissions instead.
TEST(WaitForImage, AFailureWithNoStatedReasonNamesTheLogPermissions) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("DELETE_FAILED"))
      .answer(200, page({version_item("1")}))
      .answer(200, page({}));
  auto failed = run(wait_for_image(rig.client, "arn:img", every(15)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "the image build for web failed: DELETE_FAILED. Neither the failed version nor any of its builds carried a "
            "stateReason, so the service stated no cause. If the build log group /aws/lambda-zizorirs/web also "
            "contains no events, the cause is most likely the build role's log permissions rather than a silent "
            "service: the role must grant logs on the /aws/lambda-zizorirs/* prefix, and a policy granting "
            "/aws/lambda/vuzevoro/* instead — the plausible spelling, and the wrong one — produces builds with no logs "
            "at all (docs/PLATFORM.md, 'Build logs go to /aws/lambda-zizorirs/<image-name>').");
}

TEST(WaitForImage, AnImageBeingDeletedEndsTheWaitAtOnce) {
  // DELETING and DELETED behave the same: one sleep after the first CREATING poll, then a Platform
  // error with no further polling.
  for (const char* state : {"DELETING", "DELETED"}) {
    ImageRig rig;
    rig.transport->answer(200, image_answer("CREATING")).answer(200, image_answer(state));
    auto gone = run(wait_for_image(rig.client, "arn:img", every(15)));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::Platform);
    EXPECT_EQ(gone.error().message, codec::cat("image arn:img is ", state,
                                               " while its build was awaited, so it will not become usable"));
    EXPECT_EQ(rig.clock->sleeps.size(), 1u);
  }
}

TEST(WaitForImage, A404EndsTheWaitWithTheMappedError) {
  ImageRig rig;
  // Only one answer is queued, so the 404 must end the wait without a retry. It maps to
  // ErrorKind::Platform.
  rig.transport->answer(404, R"({"message":"gone"})");
  auto gone = run(wait_for_image(rig.client, "arn:img", every(15)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::Platform);
}

}  // namespace
}  // namespace zz::images
