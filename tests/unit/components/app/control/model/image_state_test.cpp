/*
 * Tests the image-state helpers. classify_image_state matches exact upper-case names, so
 * lower-case, unknown or empty states all fall to InProgress. A state with FAILED inside it, even
 * XFAILEDY, is Failed. build_label adds a parenthesised reason only when one is set.
 * build_log_group prefers a given group over the default path built from the name.
 */
#include "components/app/control/model/image_state.hpp"

#include <gtest/gtest.h>

using namespace zz::control;

TEST(ImageState, Classification) {
  const std::pair<const char*, ImageStateClass> cases[] = {
      {"CREATED", ImageStateClass::Usable},        {"UPDATED", ImageStateClass::Usable},
      {"ACTIVE", ImageStateClass::Usable},         {"AVAILABLE", ImageStateClass::Usable},
      {"FAILED", ImageStateClass::Failed},         {"CREATE_FAILED", ImageStateClass::Failed},
      {"DELETE_FAILED", ImageStateClass::Failed},  {"XFAILEDY", ImageStateClass::Failed},
      {"DELETING", ImageStateClass::Deleting},     {"DELETED", ImageStateClass::Gone},
      {"CREATING", ImageStateClass::InProgress},   {"PENDING", ImageStateClass::InProgress},
      {"", ImageStateClass::InProgress},           {"deleted", ImageStateClass::InProgress},
      {"created", ImageStateClass::InProgress},    {"failed", ImageStateClass::InProgress},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(classify_image_state(state), want) << state;
  EXPECT_TRUE(is_usable_image_state("ACTIVE"));
  // Nothing is trimmed, so a trailing space makes ACTIVE unusable.
  EXPECT_FALSE(is_usable_image_state("ACTIVE "));
  EXPECT_TRUE(is_failed_image_state("DELETE_FAILED"));
}

TEST(ImageState, BuildLabel) {
  ZizorirImageBuildSummaryWire b;
  b.build_id = "b1";
  b.build_state = "PENDING";
  EXPECT_EQ(build_label(b), "b1 PENDING");
  b.state_reason = std::string("r");
  EXPECT_EQ(build_label(b), "b1 PENDING (r)");
}

TEST(ImageState, BuildLogGroup) {
  EXPECT_EQ(build_log_group("web", std::nullopt), "/aws/lambda-zizorirs/web");
  EXPECT_EQ(build_log_group("web", std::string("/my/group")), "/my/group");
}
