/*
 * Tests scanning, packing and streaming of a directory tree with FsWorkspace. scan_workspace and
 * scan_tree build a Manifest of file digests, symlink targets and directories. pack_members and
 * pack_dir write a tar archive, and open_pack returns a PackStream that yields that same archive
 * piece by piece from an earlier scan. The Tree fixture writes files under a fresh scratch
 * directory, and listing() reads an archive back through TarReader so members can be compared by
 * path and kind. The tests cover which entries a scan skips, the upload byte budget, member order,
 * names that are not valid UTF-8, stop requests, and a stream that notices files changed between
 * scan and read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "components/edges/workspace/fs_workspace.hpp"
#include "components/edges/workspace/tree_walk.hpp"
#include "platform/archive/tar_reader.hpp"
#include "tests/unit/components/edges/workspace/scratch_dir.hpp"

namespace zz::edges {
namespace {

namespace fs = std::filesystem;

class Tree : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    root_ = scratch_;
  }
  // Parent directories are created first, so nested names like "sub/b" need no setup.
  void file(const std::string& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  fs::path root_;
  FsWorkspace ws_;
};

// next() yields an error, an empty optional at the end, or a member. An error fails the enclosing
// test through EXPECT_TRUE and stops the walk, returning whatever members were read so far.
std::vector<std::pair<std::string, archive::TarMember::Kind>> listing(const PackedArchive& p) {
  const std::string bytes = p.bytes.joined();
  auto r = archive::TarReader::over(bytes);
  std::vector<std::pair<std::string, archive::TarMember::Kind>> out;
  for (;;) {
    auto m = r->next();
    EXPECT_TRUE(m.has_value());
    if (!m || !*m) break;
    out.emplace_back((*m)->path, (*m)->kind);
  }
  return out;
}

TEST_F(Tree, ScanDescribesFilesLinksAndDirectoriesAndSkipsTheRest) {
  file("a.txt", "abc");
  file("sub/b", "");
  file("deep/node_modules/x", "skipped");
  file("target", "a file named like a skip name");
  file(".git/config", "skipped");
  fs::create_directory_symlink("sub", root_ / "dirlink");
  fs::create_symlink("/nowhere/at/all", root_ / "dangling");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);

  auto m = ws_.scan_workspace(root_);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  // File entries map a root-relative path to a hex digest of its content. node_modules, .git and
  // even a plain file named "target" are skipped, and the fifo is dropped. Symlinks are recorded
  // by their target text without being followed, so the dangling one stays. "deep" is kept as a
  // directory although its only content was skipped.
  Manifest want;
  want.files = {{"a.txt", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                {"sub/b", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
  want.symlinks = {{"dirlink", "sub"}, {"dangling", "/nowhere/at/all"}};
  want.dirs = {"deep", "sub"};
  EXPECT_EQ(*m, want);

  // A root that does not exist fails with "reading <path>: " followed by the OS text.
  auto missing = ws_.scan_workspace(root_ / "sub" / "...");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text.rfind("reading " + (root_ / "sub" / "...").string() + ": ", 0), 0u) << missing.error().text;
}

TEST_F(Tree, TheByteBudgetFailsAtTheFileThatCrossesIt) {
  file("a", "");
  // truncate makes a sparse file of exactly 536870912 bytes (512 MiB). The scan still passes at
  // that size, so a tree may reach the budget exactly.
  ASSERT_EQ(truncate((root_ / "a").c_str(), 536870912), 0);  // sparse: the budget counts apparent sizes
  ASSERT_TRUE(ws_.scan_workspace(root_).has_value());
  // One more byte in "b" crosses the budget. The error names the root-relative path where it was
  // crossed and lists the names already skipped.
  file("b", "x");
  auto m = ws_.scan_workspace(root_);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text.find("the tree exceeds the 512 MiB upload budget at " + root_.string() + "/"), 0u);
  EXPECT_NE(m.error().text.find(R"(([".git", "target", "node_modules", ".venv"] are already skipped))"), std::string::npos);
}

TEST_F(Tree, PackingOrdersMembersAndKeepsLinksAsLinks) {
  file("a/x", "1");
  file("a-b", "2");
  file("b", "3");
  // The target points above the root; packing must store it as a link entry rather than read
  // through it.
  fs::create_symlink("../../etc/passwd", root_ / "a" / "l");
  using K = archive::TarMember::Kind;
  // The members are given out of order. "a" is named alone, and its child a/l is not pulled in,
  // because only named members are packed.
  auto chosen = ws_.pack_members(root_, {"b", "a/x", "a"});
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text;
  EXPECT_EQ(chosen->members, 3u);
  // Directories carry a trailing slash, and members come out sorted whatever order they were given
  // in.
  const std::vector<std::pair<std::string, K>> want_chosen{{"a/", K::Directory}, {"a/x", K::Regular}, {"b", K::Regular}};
  EXPECT_EQ(listing(*chosen), want_chosen);

  auto all = ws_.pack_dir(root_);
  ASSERT_TRUE(all.has_value()) << all.error().text;
  const std::vector<std::pair<std::string, K>> want_all{
      {"a/", K::Directory}, {"a/l", K::Symlink}, {"a/x", K::Regular}, {"a-b", K::Regular}, {"b", K::Regular}};
  EXPECT_EQ(listing(*all), want_all);

  auto missing = ws_.pack_members(root_, {"gone"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "packing " + (root_ / "gone").string() + ": No such file or directory");
}

// "\xff\xfe" and the truncated "\xc3" are invalid UTF-8, "caf\xc3\xa9" is valid, and "lit" already
// holds a genuine U+FFFD.
TEST_F(Tree, NamesThatAreNotUtf8AreKeyedByTextAndPackedFromTheirBytes) {
  file("bad\xff\xfe", "top");
  file("dir\xff/in\xc3", "inner");
  file("caf\xc3\xa9", "valid");
  file("lit\xef\xbf\xbd", "a real U+FFFD");
  auto m = ws_.scan_workspace(root_);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  std::vector<std::string> keys;
  for (const auto& [path, digest] : m->files) keys.push_back(path);
  // Each invalid byte becomes one U+FFFD (EF BF BD), so "bad\xff\xfe" gets two, and each component
  // of "dir\xff/in\xc3" gets one.
  const std::vector<std::string> want_keys{"bad\xef\xbf\xbd\xef\xbf\xbd", "caf\xc3\xa9", "dir\xef\xbf\xbd/in\xef\xbf\xbd",
                                           "lit\xef\xbf\xbd"};
  EXPECT_EQ(keys, want_keys);
  struct Case {
    std::string key;
    fs::path listed;
  };
  // listed_member_path maps a key back to the name on disk. A replaced key finds the original
  // bytes, while "lit", whose U+FFFD is real, maps to itself. "gone", which has no file, maps to
  // its literal text.
  for (const Case& c : std::vector<Case>{{keys[0], root_ / "bad\xff\xfe"},
                                         {keys[1], root_ / "caf\xc3\xa9"},
                                         {keys[2], root_ / "dir\xff" / "in\xc3"},
                                         {keys[3], root_ / "lit\xef\xbf\xbd"},
                                         {"gone\xef\xbf\xbd", root_ / "gone\xef\xbf\xbd"}}) {
    EXPECT_EQ(listed_member_path(root_, c.key), c.listed) << c.key;
  }
  std::vector<std::string> members = keys;
  members.push_back("dir\xef\xbf\xbd");
  auto packed = ws_.pack_members(root_, members);
  ASSERT_TRUE(packed.has_value()) << packed.error().text;
  using K = archive::TarMember::Kind;
  const std::vector<std::pair<std::string, K>> want{{keys[0], K::Regular}, {keys[1], K::Regular}, {"dir\xef\xbf\xbd/", K::Directory},
                                                    {keys[2], K::Regular}, {keys[3], K::Regular}};
  EXPECT_EQ(listing(*packed), want);
}

TEST_F(Tree, AStopRequestEndsEachJobBeforeItsNextMember) {
  file("a.txt", "a");
  file("b/c.txt", "c");
  WalkStop stop;
  // The stop is requested before any call, so each job ends with kWalkStopped before its first
  // member.
  stop.request();
  FsWorkspace ws;
  auto scanned = ws.scan_workspace(root_, stop);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().text, kWalkStopped);
  auto packed = ws.pack_members(root_, {"a.txt"}, stop);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text, kWalkStopped);
  // This call has no stop, so it builds a real archive; the extraction's failure below then comes
  // from the stop alone, not from bad input.
  auto whole = ws.pack_members(root_, {"a.txt"});
  ASSERT_TRUE(whole) << whole.error().text;
  auto extracted = ws.extract_returned_archive(whole->bytes.joined(), {"**"}, root_ / "b", stop);
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().text, kWalkStopped);
}

}  // namespace
}  // namespace zz::edges

namespace zz::edges {
namespace {

// The whole stream, taken in pieces of `want` bytes.
Expected<std::string, WorkspaceError> drained(PackStream& pack, std::size_t want) {
  std::string all;
  for (;;) {
    std::string piece;
    auto more = pack.fill(piece, want, WalkStop());
    if (!more) return unexpected(std::move(more).error());
    if (!*more) return all;
    all += piece;
  }
}

class StreamedTree : public Tree {
 protected:
  // The tree has a 70001-byte file whose data ends mid-block, a path with a 120-character
  // component, an empty file, a 150-character link target and a short link.
  void build() {
    file("a/odd.bin", std::string(70001, 'o'));
    file("a/" + std::string(120, 'n') + "/long-named", "x");
    file("empty", "");
    file("z.txt", "zed");
    fs::create_symlink(std::string(150, 't'), root_ / "long-link");
    fs::create_symlink("z.txt", root_ / "link");
  }
  // Collects files, then symlinks, then directories: every path the scan recorded.
  std::vector<std::string> everything(const Manifest& m) {
    std::vector<std::string> all;
    for (const auto& [path, digest] : m.files) all.push_back(path);
    for (const auto& [path, target] : m.symlinks) all.push_back(path);
    all.insert(all.end(), m.dirs.begin(), m.dirs.end());
    return all;
  }
};

TEST_F(StreamedTree, TheStreamIsTheArchiveOfPackMembersWithItsAnnouncedLengthAndDigests) {
  build();
  // The tree is scanned with and without hashing; the lengths must agree either way.
  auto hashed = ws_.scan_tree(root_, true);
  auto unhashed = ws_.scan_tree(root_, false);
  ASSERT_TRUE(hashed.has_value() && unhashed.has_value());
  EXPECT_EQ(hashed->lengths, unhashed->lengths);
  // Without hashing, a file's digest is the empty string.
  EXPECT_EQ(unhashed->manifest.files.at("z.txt"), "");
  const std::vector<std::string> members = everything(hashed->manifest);
  auto packed = ws_.pack_members(root_, members);
  ASSERT_TRUE(packed.has_value()) << packed.error().text;
  const std::string whole = packed->bytes.joined();
  for (std::size_t want : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    // Draining consumes a stream, so each piece size (1 byte, 4096 bytes, 1 MiB) opens its own
    // stream.
    auto pack = ws_.open_pack(root_, *unhashed, members);
    ASSERT_TRUE(pack.has_value()) << pack.error().text;
    // length() is known before any byte is read, from the unhashed scan alone.
    EXPECT_EQ((*pack)->length(), whole.size());
    auto bytes = drained(**pack, want);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(*bytes == whole) << "pieces of " << want;
    // The digests gathered while streaming equal those of the hashed scan, so one read of each
    // file serves both the archive and the manifest.
    EXPECT_EQ((*pack)->take_digests(), hashed->manifest.files);
  }
}

TEST_F(StreamedTree, AFileThatChangedSizeSinceTheScanFailsThePack) {
  build();
  auto scanned = ws_.scan_tree(root_, false);
  ASSERT_TRUE(scanned.has_value());
  const std::vector<std::string> members = everything(scanned->manifest);
  struct Case {
    const char* name;
    std::string now;
    const char* says;
  } cases[] = {{"grew", std::string(70002, 'o'), "(70001 bytes then, 70002 now)"},
               {"shrank", "short", "(70001 bytes then, 5 now)"}};
  for (const Case& c : cases) {
    // open_pack succeeds before the file is rewritten. Content is read during fill, where the size
    // recorded by the scan is compared with the size found now.
    auto pack = ws_.open_pack(root_, *scanned, members);
    ASSERT_TRUE(pack.has_value());
    file("a/odd.bin", c.now);
    auto bytes = drained(**pack, 4096);
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_NE(bytes.error().text.find("odd.bin: the file changed size since the scan " + std::string(c.says)),
              std::string::npos)
        << bytes.error().text;
    // The file is restored so the next case and the link check start from the scanned tree.
    file("a/odd.bin", std::string(70001, 'o'));
  }
  // "link" was a symlink at scan time and is now a regular file.
  fs::remove(root_ / "link");
  file("link", "now a file");
  auto pack = ws_.open_pack(root_, *scanned, members);
  auto bytes = drained(**pack, 4096);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().text.find("link: the entry changed type since the scan"), std::string::npos);
}

}  // namespace
}  // namespace zz::edges
