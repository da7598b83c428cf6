/*
 * Tests the tree comparison behind a workspace sync: which paths diff_manifests reports as changed
 * or gone, which paths may be deleted, and whether a manifest holds only paths a directory walk
 * could produce. It also checks how removals are collapsed into their outermost directories and
 * batched into rm commands under a byte budget.
 */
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
  // a.txt and d match, so they stay out. b.txt changed hash, became_dir went from file to dir,
  // became_file went from symlink to file, link changed target and new.txt is new, all in sorted
  // order. Only old is absent locally under every type, and the guest's file named kManifestName
  // is not reported gone.
  TreeDiff d = diff_manifests(guest, local);
  EXPECT_EQ(d.changed, (std::vector<std::string>{"b.txt", "became_dir", "became_file", "link", "new.txt"}));
  EXPECT_EQ(d.gone, (std::vector<std::string>{"old"}));

  TreeDiff same = diff_manifests(local, local);
  EXPECT_TRUE(same.changed.empty());
  EXPECT_TRUE(same.gone.empty());
}

TEST(SyncDiff, OnlyPlainRelativePathsMayBeRemoved) {
  // Dot parts pass unless they are the whole path or the final part, while "..", backslashes,
  // empty parts, absolute paths and a trailing slash are refused.
  for (const char* ok : {"a", "a/b", "./a", "a/./b", ".hidden"}) EXPECT_TRUE(is_plain_deletion(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "a/../b", "..", "a\\b", "a//b", "a/", ".", "a/."}) {
    EXPECT_FALSE(is_plain_deletion(bad)) << bad;
  }
}

TEST(SyncDiff, AManifestListingWhatNoWalkProducesIsNotThisSyncs) {
  struct Case {
    const char* name;
    Manifest manifest;
    bool walked;
  };
  auto files = [](std::string path) {
    Manifest m;
    m.files = {{"ok.txt", "1"}, {std::move(path), "2"}};
    return m;
  };
  auto link_to = [](std::string target) {
    Manifest m;
    m.symlinks = {{"link", std::move(target)}};
    return m;
  };
  auto dir = [](std::string path) {
    Manifest m;
    m.dirs = {std::move(path)};
    return m;
  };
  // Unlike is_plain_deletion, a backslash passes here and "a/./b" fails; a link target may be
  // absolute but may not hold a NUL.
  const std::vector<Case> cases = {
      {"plain", files("a/b c/\xEF\xBF\xBD.txt"), true},
      {"a backslash is a name a walk can list", files("back\\slash"), true},
      {"empty", files(""), false},
      {"NUL", files(std::string("a\0b.txt", 7)), false},
      {"absolute", files("/etc/passwd"), false},
      {"dot dot", files("a/../../b"), false},
      {"dot", files("a/./b"), false},
      {"empty part", files("two//slashes"), false},
      {"trailing slash", dir("d/"), false},
      {"link target with NUL", link_to(std::string("a\0b", 3)), false},
      {"absolute link target", link_to("/etc"), true},
      {"dir with NUL", dir(std::string("d\0", 2)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(lists_only_walked_paths(c.manifest), c.walked) << c.name;
}

TEST(SyncDiff, RemovalsCollapseIntoGoneDirectoriesAndSplitUnderTheBudget) {
  // Only a prefix that ends at a slash swallows a path: a/b and a/b/c fall under a, while a-b and
  // ab/c stay.
  EXPECT_EQ(outermost_paths({"a", "a-b", "a/b", "a/b/c", "ab/c", "b/x", "b/y"}),
            (std::vector<std::string>{"a", "a-b", "ab/c", "b/x", "b/y"}));
  EXPECT_TRUE(outermost_paths({}).empty());

  // Each argument is counted as its length plus one plus eight, so the three fixed words cost 34
  // and each ten-byte path costs 19.
  const std::size_t head = (2 + 1 + 8) + (3 + 1 + 8) + (2 + 1 + 8);  // "rm", "-rf", "--"
  const std::size_t each = 10 + 1 + 8;                               // a ten-byte path
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) paths.push_back("path/" + std::to_string(10000 + i));
  struct Case {
    std::size_t budget;
    std::vector<std::size_t> sizes;  // paths per command
  };
  // A budget of 224 fits ten paths per command, one byte short of room for an eleventh still gives
  // ten, and a budget of 1 still puts one path in each command.
  for (const Case& c : std::vector<Case>{{head + 10 * each, {10, 10, 5}},
                                         {head + 10 * each + each - 1, {10, 10, 5}},
                                         {head + 25 * each, {25}},
                                         {1, std::vector<std::size_t>(25, 1)}}) {
    auto commands = removal_commands(paths, c.budget);
    std::vector<std::size_t> sizes;
    std::vector<std::string> again;
    for (const auto& argv : commands) {
      ASSERT_GE(argv.size(), 4u);
      EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)), (std::vector<std::string>{"rm", "-rf", "--"}));
      sizes.push_back(argv.size() - 3);
      again.insert(again.end(), argv.begin() + 3, argv.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.budget;
    EXPECT_EQ(again, paths);
  }
  EXPECT_TRUE(removal_commands({}).empty());
}

}  // namespace
}  // namespace zz::workspace
