/*
 * Tests that manifest_json writes a manifest as compact JSON, with map keys and directory names in
 * byte order. It also checks that read_manifest_json reads that text back to an equal Manifest,
 * and which malformed or foreign texts the reader refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "components/app/workspace/manifest_json.hpp"

namespace zz::workspace {
namespace {

TEST(ManifestJson, WritesCompactlyInByteOrderAndReadsBack) {
  Manifest m;
  m.files = {{"b", std::string(64, 'f')}, {"a\"é", std::string(64, '0')}};
  m.symlinks = {{"l", "../t"}};
  m.dirs = {"z", "d"};
  const std::string text = manifest_json(m);
  // "a\"é" sorts before "b" by its first byte, its quote comes out escaped and é stays raw; dirs
  // given as z, d come out as d, z.
  EXPECT_EQ(text, R"({"version":1,"files":{"a\"é":")" + std::string(64, '0') + R"(","b":")" + std::string(64, 'f') +
                      R"("},"symlinks":{"l":"../t"},"dirs":["d","z"]})");
  auto back = read_manifest_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(manifest_json(Manifest{}), R"({"version":1,"files":{},"symlinks":{},"dirs":[]})");
}

TEST(ManifestJson, ReadsKeysInAnyOrderAndRefusesWhatIsNoManifest) {
  // Unknown keys are skipped whatever their nested value, whitespace around the object is allowed,
  // and the version may go up to 4294967295.
  auto shuffled = read_manifest_json(R"( {"dirs":["x"],"extra":[1,{}],"symlinks":{},"files":{},"version":4294967295} )");
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().text();
  EXPECT_EQ(shuffled->version, 4294967295u);
  EXPECT_EQ(shuffled->dirs.count("x"), 1u);
  // Refused in turn: a missing dirs, a duplicate key, a version that is negative, one past
  // 4294967295 or fractional, a file hash that is not a string, and trailing text.
  const char* refused[] = {
      "not json",
      R"({"version":1,"files":{},"symlinks":{}})",
      R"({"version":1,"files":{},"symlinks":{},"dirs":[],"dirs":[]})",
      R"({"version":-1,"files":{},"symlinks":{},"dirs":[]})",
      R"({"version":4294967296,"files":{},"symlinks":{},"dirs":[]})",
      R"({"version":1.5,"files":{},"symlinks":{},"dirs":[]})",
      R"({"version":1,"files":{"a":1},"symlinks":{},"dirs":[]})",
      R"({"version":1,"files":{},"symlinks":{},"dirs":[]} x)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_manifest_json(text).has_value()) << text;
}

}  // namespace
}  // namespace zz::workspace
