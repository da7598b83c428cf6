#include <gtest/gtest.h>

#include "components/app/workspace/sync.hpp"

namespace zz::workspace {
namespace {

TEST(SyncDiff, ChangedUnderTheNewTypeAndGoneOnlyWhenAbsentEverywhere) {
  Manifest guest;
  guest.files = {{"a.txt", "1"}, {"b.txt", "2"}, {"became_dir", "3"}, {std::string(kManifestName), "4"}};
  guest.symlinks = {{"link", "a.txt"}, {"became_file", "x"}};
  guest.dirs = {"d", "old"};
  Manifest local;
  local.files = {{"a.txt", "1"}, {"b.txt", "changed"}, {"became_file", "5"}, {"new.txt", "6"}};
  local.symlinks = {{"link", "b.txt"}};
  local.dirs = {"d", "became_dir"};
  TreeDiff d = diff_manifests(guest, local);
  EXPECT_EQ(d.changed, (std::vector<std::string>{"b.txt", "became_dir", "became_file", "link", "new.txt"}));
  EXPECT_EQ(d.gone, (std::vector<std::string>{"old"}));

  TreeDiff same = diff_manifests(local, local);
  EXPECT_TRUE(same.changed.empty());
  EXPECT_TRUE(same.gone.empty());
}

TEST(SyncDiff, OnlyPlainRelativePathsMayBeRemoved) {
  for (const char* ok : {"a", "a/b", "./a", "a/./b", ".hidden"}) EXPECT_TRUE(is_plain_deletion(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "a/../b", "..", "a\\b", "a//b", "a/", ".", "a/."}) {
    EXPECT_FALSE(is_plain_deletion(bad)) << bad;
  }
}

}  // namespace
}  // namespace zz::workspace
