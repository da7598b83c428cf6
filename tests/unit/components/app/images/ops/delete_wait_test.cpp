/*
 * Tests the wait for an image's deletion and the delete-then-wait flow, using queued answers on an
 * ImageRig and its fake clock. The wait polls GetZizorirImage every kPoll and ends when the image
 * is absent or a different state shows it was replaced. It fails on DELETE_FAILED or after 300 s.
 * The delete flow describes the image first and deletes only while it still holds the state the
 * caller expected.
 */
#include "components/app/images/ops/delete_wait.hpp"

#include <gtest/gtest.h>

#include "tests/unit/components/app/images/ops/image_rig.hpp"

namespace zz::images {
namespace {

using namespace testing;

// The poll interval passed to every wait here.
constexpr TimeSpan kPoll = TimeSpan::from_secs(15);

TEST(WaitForImageDeletion, AbsentAtOnceOrReplacedIsDone) {
  ImageRig absent;
  absent.transport->answer(404, R"({"message":"none"})");
  // The first look answers 404, so no sleep is taken.
  EXPECT_TRUE(run(wait_for_image_deletion(kPoll, absent.client, "arn:img", std::nullopt)));
  EXPECT_TRUE(absent.clock->sleeps.empty());

  ImageRig replaced;  // a new image under the same name
  replaced.transport->answer(200, image_answer("DELETING")).answer(200, image_answer("CREATING"));
  EXPECT_TRUE(run(wait_for_image_deletion(kPoll, replaced.client, "arn:img", std::nullopt)));
  // CREATING is neither DELETING nor the prior state, so the second look ends the wait after one
  // sleep.
  EXPECT_EQ(replaced.clock->sleeps.size(), 1u);
}

TEST(WaitForImageDeletion, TheStateBeforeTheDeleteCountsAsStillPresent) {
  ImageRig rig;
  rig.transport->answer(200, image_answer("FAILED")).answer(200, image_answer("FAILED")).answer(404, "{}");
  // FAILED matches the state given as the one before the delete, so both FAILED answers keep the
  // wait going until the 404.
  EXPECT_TRUE(run(wait_for_image_deletion(kPoll, rig.client, "arn:img", std::string("FAILED"))));
  EXPECT_EQ(rig.clock->sleeps, (std::vector<TimeSpan>{kPoll, kPoll}));
}

TEST(WaitForImageDeletion, DeleteFailedRefusesAtOnceAndDeletingGivesUpAfter300s) {
  ImageRig failed;
  failed.transport->answer(200, image_answer("DELETE_FAILED"));
  auto refused = run(wait_for_image_deletion(kPoll, failed.client, "arn:img", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Platform);
  EXPECT_EQ(refused.error().message,
            "image arn:img reports DELETE_FAILED, so its name cannot be freed for a rebuild. Delete it by hand (`aws "
            "lambda-zizorirs delete-zizorir-image`), or pass a different name prefix.");

  ImageRig stuck;
  // Twenty-one looks: one at 0 s and one after each of the twenty 15 s sleeps, up to 300 s.
  for (int i = 0; i < 21; ++i) stuck.transport->answer(200, image_answer("DELETING"));
  auto late = run(wait_for_image_deletion(kPoll, stuck.client, "arn:img", std::nullopt));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(late.error().message.rfind("image arn:img was still present after its deletion within 300s. This", 0), 0u);
  // Exactly the 21 queued answers were consumed, so the wait made neither more nor fewer looks.
  EXPECT_EQ(stuck.transport->unused(), 0u);
}

// A DeleteZizorirImage answer for arn:img in the given state.
std::string delete_answer(std::string_view state) {
  return codec::cat(R"({"imageIdentifier":"arn:img","state":")", state, R"("})");
}

TEST(DeleteImageAndWait, DescribesBeforeEachPassAndLeavesAnotherCallersImageAlone) {
  ImageRig fresh;
  fresh.transport->answer(200, image_answer("CREATED"));
  // CREATED differs from the expected FAILED, so the image is taken as replaced and is not
  // deleted.
  auto end = run(delete_image_and_wait(kPoll, fresh.client, "arn:img", "FAILED"));
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, DeletionEnd::Replaced);
  // Only the describe request was sent.
  EXPECT_EQ(fresh.operations(), std::vector<std::string>{"GetZizorirImage"});

  // Refused while another caller's create holds the name, then found rebuilt: never deleted.
  ImageRig raced;
  // The 409 on delete leads to a sleep and a new look, where CREATING counts as a replacement.
  raced.transport->answer(200, image_answer("FAILED"))
      .answer(200, page({version_item("1")}))
      .answer(409, R"({"message":"CREATING"})")
      .answer(200, image_answer("CREATING"));
  end = run(delete_image_and_wait(kPoll, raced.client, "arn:img", "FAILED"));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, DeletionEnd::Replaced);
  EXPECT_EQ(raced.clock->sleeps, std::vector<TimeSpan>{kPoll});

  ImageRig plain;
  plain.transport->answer(200, image_answer("FAILED"))
      .answer(200, page({version_item("1")}))
      .answer(200, delete_answer("DELETING"))
      .answer(200, image_answer("FAILED"))
      .answer(404, "{}");
  // The flow is describe, version listing, delete, then two looks. The FAILED look still counts as
  // present, and the 404 ends the flow as Gone.
  end = run(delete_image_and_wait(kPoll, plain.client, "arn:img", "FAILED"));
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, DeletionEnd::Gone);
  EXPECT_EQ(plain.operations(), (std::vector<std::string>{"GetZizorirImage", "ListZizorirImageVersions",
                                                          "DeleteZizorirImage", "GetZizorirImage", "GetZizorirImage"}));
}

}  // namespace
}  // namespace zz::images
