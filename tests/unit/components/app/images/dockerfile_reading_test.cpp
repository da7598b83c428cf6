/*
 * Checks the Dockerfile text readers. They cover the first FROM image and the managed base paired
 * with it, numeric ENV values under a ceiling, the last value of a named instruction, the empty
 * exec form, and whether WORKDIR is set.
 */
#include "components/app/images/dockerfile_reading.hpp"

#include <gtest/gtest.h>

#include "components/app/images/base_image.hpp"

namespace zz::images {
namespace {

TEST(DockerfileReading, FromLine) {
  // The comment line is skipped and the keyword matches in lower case. The --platform flag and the
  // AS alias are dropped, and only the first FROM counts.
  EXPECT_EQ(dockerfile_from_image("# c\nfrom --platform=x r@sha256:ab AS b\nFROM other\n"), "r@sha256:ab");
  // A first FROM that carries only a flag gives nothing, rather than falling through to the later
  // FROM.
  EXPECT_EQ(dockerfile_from_image("FROM --platform=x\nFROM other\n"), std::nullopt);
  EXPECT_EQ(dockerfile_from_image("RUN x\n"), std::nullopt);
  // The CRLF line ending is trimmed off the image reference.
  auto base = base_image_from_dockerfile("FROM img:1\r\n");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, (BaseImage{"al2023-1", "img:1", ""}));
  auto none = base_image_from_dockerfile("RUN x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. Derive the "
            "base from the Dockerfile the task builds from.");
  EXPECT_EQ(base_image_arn(base_image_al2023(), Region::eu_west_1()), "arn:aws:lambda:eu-west-1:aws:zizorir-image:al2023-1");
}

TEST(DockerfileReading, EnvValues) {
  // Both the = form and the space form are read, and the last assignment wins.
  EXPECT_EQ(env_number("ENV RIDIVO_PORT=8000\nENV RIDIVO_PORT 8001\n", "RIDIVO_PORT", 65535), 8001u);
  // The quoted value is not taken, so the earlier 8000 stands.
  EXPECT_EQ(env_number("ENV RIDIVO_PORT=8000\nENV RIDIVO_PORT=\"8001\"\n", "RIDIVO_PORT", 65535), 8000u);
  // A line that sets several pairs is not read for the key.
  EXPECT_EQ(env_number("ENV A=1 RIDIVO_PORT=8000\n", "RIDIVO_PORT", 65535), std::nullopt);
  // Unlike FROM, the ENV keyword and the key match only in their exact case.
  EXPECT_EQ(env_number("env ridivo_port=8000\n", "RIDIVO_PORT", 65535), std::nullopt);
  // A value over the given ceiling of 65535 is refused, not clamped.
  EXPECT_EQ(env_number("ENV RIDIVO_PORT=70000\n", "RIDIVO_PORT", 65535), std::nullopt);
  EXPECT_EQ(env_number("ENV RIDIVO_PORT=+7\n", "RIDIVO_PORT", 65535), 7u);
  EXPECT_EQ(env_number("ENV X=18446744073709551615\n", "X", UINT64_MAX), UINT64_MAX);
  // One past UINT64_MAX is refused rather than wrapping.
  EXPECT_EQ(env_number("ENV X=18446744073709551616\n", "X", UINT64_MAX), std::nullopt);
}

TEST(DockerfileReading, InstructionValues) {
  // The keyword matches in any case, the last CMD wins, and spaces around the value are trimmed.
  EXPECT_EQ(find_instruction_value("CMD a\ncmd   [\"/ridivo\"]  \n", "CMD"), "[\"/ridivo\"]");
  EXPECT_EQ(find_instruction_value("RUN x", "CMD"), std::nullopt);
  EXPECT_TRUE(is_empty_exec_form(" [ ] "));
  EXPECT_TRUE(is_empty_exec_form("[]"));
  EXPECT_FALSE(is_empty_exec_form("[\"/bin/sh\"]"));
  // Any text after the brackets means the exec form is not empty.
  EXPECT_FALSE(is_empty_exec_form("[] x"));
  EXPECT_TRUE(sets_workdir("workdir /w"));
  // A WORKDIR with no argument does not count, nor does the word inside a RUN line.
  EXPECT_FALSE(sets_workdir("WORKDIR\nRUN WORKDIR x"));
}

}  // namespace
}  // namespace zz::images
