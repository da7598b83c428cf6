/*
 * Tests how FsWorkspace::extract_returned_archive unpacks a returned tar archive into a local
 * directory, using ustar fixtures built in memory. Each test gets a fresh scratch directory
 * holding a `local` destination and a sibling `outside` directory with a `victim` file. Any write
 * that escapes the destination therefore shows up as a change under `outside`. The tests check
 * which members are written and reported, and that links in the archive or already on disk never
 * redirect a write. They also check that a truncated member fails the whole call without leaving a
 * temporary file, and that globs are compiled and checked before any archive byte is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/edges/workspace/fs_workspace.hpp"
#include "tests/unit/components/edges/workspace/scratch_dir.hpp"
#include "tests/unit/platform/archive/ustar_header.hpp"

namespace zz::edges {
namespace {

namespace fs = std::filesystem;
using archive::fixtures::ustar_end;
using archive::fixtures::ustar_file;
using archive::fixtures::ustar_header;

class Extract : public ScratchDir {
 protected:
  // The base SetUp runs first because scratch_ is only set there. The victim's content is what
  // later tests compare against to show that nothing was written through a link.
  void SetUp() override {
    ScratchDir::SetUp();
    base_ = scratch_;
    local_ = base_ / "local";
    outside_ = base_ / "outside";
    fs::create_directories(local_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "victim") << "untouched";
  }

  // Every path below `dir`, relative, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // Directories are listed as entries of their own, so a parent created for a nested member
    // appears by itself, for example "sub" next to "sub/.gitignore".
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path base_, local_, outside_;
  FsWorkspace ws_;
};

// Each member probes one case: path traversal, a symlink used as a parent, a hard link, a device,
// a fifo, an absolute path, "." entries, a .git path and set-id mode bits.
TEST_F(Extract, HostileMembersWriteNothingOutsideTheDirectoryNorThroughALink) {
  const std::string archive = ustar_file("../escape", "x") + ustar_file("a/../../escape2", "x") +
                              ustar_header("l", '2', 0, outside_.string()) + ustar_file("l/through", "x") +
                              ustar_header("h", '1', 0, (outside_ / "victim").string()) +
                              ustar_header("dev", '3', 0) + ustar_header("fifo", '6', 0) +
                              ustar_file("/etc/abs", "rooted") + ustar_file("./", "") + ustar_file(".", "") +
                              ustar_file(".git/config", "never") + ustar_file("sub/.gitignore", "kept") +
                              ustar_file("setuid", "s", 04777) + ustar_end();
  // "**" selects every member, so anything missing from the result was dropped by the extractor
  // itself, not by a glob.
  auto written = ws_.extract_returned_archive(archive, {"**"}, local_);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  std::vector<std::string> paths;
  for (const WrittenFile& w : *written) paths.push_back(w.path);
  // Results follow archive order. "/etc/abs" is reported as spelled but lands under local_ as
  // etc/abs. The traversals, the link "l", the hard link "h", the device, the fifo, the "."
  // entries and .git/config are all absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"l/through", "/etc/abs", "sub/.gitignore", "setuid"}));
  // "l" appears as a plain directory made as the parent of l/through, not as the symlink the
  // archive declared.
  EXPECT_EQ(tree(local_), (std::vector<std::string>{"etc", "etc/abs", "l", "l/through", "setuid", "sub", "sub/.gitignore"}));
  EXPECT_EQ(tree(outside_), (std::vector<std::string>{"victim"}));
  EXPECT_EQ(read(outside_ / "victim"), "untouched");
  // "../escape" would have landed in base_ if the extractor had honoured it.
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  EXPECT_FALSE(fs::is_symlink(local_ / "l"));
  struct stat st {};
  ASSERT_EQ(stat((local_ / "setuid").c_str(), &st), 0);
  // Set-id bits dropped, the rest through the umask like any file this process creates.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
}

TEST_F(Extract, AnExistingLinkAtTheTargetIsReplacedNotWrittenThrough) {
  // Both a symlink and a hard link at the target names lead to victim before extraction.
  fs::create_symlink(outside_ / "victim", local_ / "t");
  fs::create_hard_link(outside_ / "victim", local_ / "hard");
  auto written = ws_.extract_returned_archive(ustar_file("t", "new") + ustar_file("hard", "new") + ustar_end(), {"*"}, local_);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_FALSE(fs::is_symlink(local_ / "t"));
  EXPECT_EQ(read(local_ / "t"), "new");
  // "hard" reads "new" while victim stays "untouched", so the name got a new file instead of being
  // rewritten in place.
  EXPECT_EQ(read(local_ / "hard"), "new");
  EXPECT_EQ(read(outside_ / "victim"), "untouched");
}

TEST_F(Extract, ALocalLinkOutOfTheTreeIsRefusedAsAParent) {
  // The directory symlink leads outside, and the member "out/x" would use it as a parent.
  fs::create_directory_symlink(outside_, local_ / "out");
  auto written = ws_.extract_returned_archive(ustar_file("out/x", "x") + ustar_end(), {"**"}, local_);
  ASSERT_FALSE(written.has_value());
  // rfind with position 0 is a prefix check; the OS text after the prefix is left unchecked.
  EXPECT_EQ(written.error().text.rfind("writing out/x: ", 0), 0u) << written.error().text;
  EXPECT_EQ(tree(outside_), (std::vector<std::string>{"victim"}));
}

TEST_F(Extract, AShortMemberLeavesNothingBehind) {
  std::ofstream(local_ / "big") << "old";
  // The header announces 1 GiB (1 << 30) but only 4096 bytes follow, with no end marker.
  const std::string archive = ustar_file("first", "1") + ustar_header("big", '0', 1u << 30) + std::string(4096, 'z');
  auto written = ws_.extract_returned_archive(archive, {"**"}, local_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text.rfind("reading the returned archive: ", 0), 0u) << written.error().text;
  // "first" came before the short member and stays written. "big" keeps "old", and no extra entry
  // appears.
  EXPECT_EQ(tree(local_), (std::vector<std::string>{"big", "first"}));  // no temporary left
  EXPECT_EQ(read(local_ / "big"), "old");
}

TEST_F(Extract, GlobsSelectAndRefuseBeforeReading) {
  const std::string archive = ustar_file("docs/a.txt", "a") + ustar_file("b.md", "b") + ustar_end();
  // "*.txt" selects "docs/a.txt", a member below a directory; `size` is the member's byte count.
  auto txt = ws_.extract_returned_archive(archive, {"*.txt"}, local_);
  ASSERT_TRUE(txt.has_value());
  ASSERT_EQ(txt->size(), 1u);
  EXPECT_EQ((*txt)[0].path, "docs/a.txt");
  EXPECT_EQ((*txt)[0].size, 1u);

  // An empty glob list succeeds with nothing, even against a missing directory, so the destination
  // is only touched once some member is selected.
  auto none = ws_.extract_returned_archive(archive, {}, base_ / "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The input is not an archive and "ok" compiles, yet the error names "[", so globs are compiled
  // before any reading.
  auto bad = ws_.extract_returned_archive("not an archive", {"ok", "["}, local_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "artifacts glob [ does not compile: a `[` is never closed");

  // Once a member is selected, the missing destination fails as an ordinary write error carrying
  // the OS message.
  auto no_dir = ws_.extract_returned_archive(archive, {"b.md"}, base_ / "missing");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().text, "writing b.md: No such file or directory");
}

}  // namespace
}  // namespace zz::edges
