/*
 * Tests collect_build_context, which walks a directory into a BuildContext of entries and
 * warnings, or refuses the whole context with an InvalidArg error. The helpers names_of, collect
 * and refusal each run one collection against a TempTree and reduce the result to entry names, to
 * the context, or to the refusal message. The cases cover byte ordering and mode normalisation,
 * ignore-file precedence and exceptions, skipped symlinks and special files, the size ceiling, bad
 * names and unreadable paths. The last case collects in WhenPacked mode and then changes files on
 * disk, so reading each entry later through read_when_packed is checked against what the walk
 * listed.
 */
#include "components/edges/images/build_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unit/components/edges/images/temp_tree.hpp"

namespace zz::images {
namespace {

using testing::TempTree;

// Keeps only the entry names, in the order the context holds them, so one vector comparison checks
// both membership and ordering.
std::vector<std::string> names_of(const BuildContext& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(e.name);
  return out;
}

// A failed collection is reported as a test failure carrying its message, and it yields an empty
// BuildContext. A success with no context also yields an empty one, so later checks run without
// dereferencing nothing.
BuildContext collect(const TempTree& t, std::uint64_t ceiling = kContextCeiling) {
  auto r = collect_build_context(t.root(), std::nullopt, ceiling);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && r->context ? std::move(*r->context) : BuildContext{};
}

// Checks that every refusal is InvalidArg and returns its message. A successful collection returns
// the marker "<collected>", so an expected refusal that never happens fails with a readable
// difference.
std::string refusal(const TempTree& t, std::uint64_t ceiling = kContextCeiling) {
  auto r = collect_build_context(t.root(), std::nullopt, ceiling);
  if (r) return "<collected>";
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
  return r.error().message;
}

// Names sort by bytes: '-' sorts before '/', so "a-b" precedes "a/b". The root Dockerfile, the
// root ignore file and the empty directory produce no entries. A nested Dockerfile and a nested
// file sharing the reserved root name are both kept.
TEST(BuildContext, EntriesInByteOrderWithTheirModes) {
  TempTree t;
  t.file("a/b", "1");
  t.file("a-b", "2");
  t.file("run.sh", "#!/bin/sh\n", 0700);
  t.file("data", "d", 0444);
  t.file("sub/Dockerfile", "nested");
  t.file("tools/ridivo", "not the daemon");
  t.file("Dockerfile", "FROM x");
  t.file(".dockerignore", "");
  t.dir("empty/dir");
  const BuildContext c = collect(t);
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"a-b", "a/b", "data", "run.sh", "sub/Dockerfile", "tools/ridivo"}));
  // Entries 2 and 3 are data and run.sh. Created as 0444 and 0700, they are listed as 0644 and
  // 0755, so modes are normalised to one of two values rather than copied.
  EXPECT_EQ(c.entries[2].mode, 0644u);
  EXPECT_EQ(c.entries[3].mode, 0755u);
  EXPECT_EQ(c.entries[3].data, "#!/bin/sh\n");
  EXPECT_TRUE(c.warnings.empty());
}

// The Dockerfile-specific ignore file takes precedence, so keep.txt is listed. '*.log' matches
// app.log at the root but not logs/app.log. The root Dockerfile stays out of the entries even
// though '!Dockerfile' re-includes it, and neither ignore file is listed.
TEST(BuildContext, IgnoreFilesAndTheRootNamesNeverTaken) {
  TempTree t;
  t.file("Dockerfile.dockerignore", "*.log\n!Dockerfile\n");
  t.file(".dockerignore", "keep.txt\n");  // not read: the Dockerfile's own ignore file wins
  t.file("keep.txt", "k");
  t.file("app.log", "l");
  t.file("logs/app.log", "l");
  t.file("Dockerfile", "FROM x");
  EXPECT_EQ(names_of(collect(t)), (std::vector<std::string>{"keep.txt", "logs/app.log"}));
}

// An excluded directory is never descended into, so a bad name inside it cannot refuse the
// context. Once an exception names a file inside it, the directory is listed and only the excepted
// file is taken. The poison file is removed first because that listing would now meet it.
TEST(BuildContext, ExcludedDirectoryIsNotListedUnlessAnExceptionExists) {
  TempTree t;
  t.file(".dockerignore", "build\n");
  t.file("build/keep.txt", "k");
  t.file("build/other", "o");
  // Listing build/ would meet a name that is not UTF-8 and refuse the whole context.
  const auto poison = t.file("build/bad\xFF", "x");
  t.file("src/main.c", "m");
  EXPECT_EQ(names_of(collect(t)), (std::vector<std::string>{"src/main.c"}));
  std::filesystem::remove(poison);
  t.file(".dockerignore", "build\n!build/keep.txt\n");
  EXPECT_EQ(names_of(collect(t)), (std::vector<std::string>{"build/keep.txt", "src/main.c"}));
}

// The link matching 'ignored-*' is excluded before any warning, so it yields none. The plain link,
// the directory link to / and the FIFO each yield one warning, in name order, and no link target
// is followed.
TEST(BuildContext, SymlinksAndSpecialFilesAreSkippedWithOneWarningEach) {
  TempTree t;
  t.file("real", "r");
  std::filesystem::create_symlink("real", t.root() / "link");
  std::filesystem::create_symlink("real", t.root() / "ignored-link");
  std::filesystem::create_directory_symlink("/", t.root() / "root-link");
  ASSERT_EQ(::mkfifo((t.root() / "pipe").c_str(), 0644), 0);
  t.file(".dockerignore", "ignored-*\n");
  const BuildContext c = collect(t);
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"real"}));
  EXPECT_EQ(c.warnings,
            (std::vector<std::string>{
                "skipped link: it is a symlink, which the build artifact cannot carry; copy the file it points to into "
                "the context instead",
                "skipped pipe: it is not a regular file (a socket, FIFO or device), which the build artifact cannot "
                "carry",
                "skipped root-link: it is a symlink, which the build artifact cannot carry; copy the file it points to "
                "into the context instead"}));
}

// The ceiling is inclusive: 60 + 40 = 100 bytes pass with a ceiling of 100. With a ceiling of 99,
// a is counted first (60), then b takes the total to 100, so b is the file named as crossing it.
TEST(BuildContext, CeilingCountsEveryByteUpToItAndNamesTheFileThatCrossesIt) {
  TempTree t;
  t.file("a", std::string(60, 'a'));
  t.file("b", std::string(40, 'b'));
  EXPECT_EQ(collect(t, 100).entries.size(), 2u);
  EXPECT_EQ(refusal(t, 99),
            "the build context is over 99 bytes (5 GiB) by b, which is S3's limit for the single PutObject the "
            "artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.");
}

// Each block builds its own tree, so one refusal cannot mask another.
TEST(BuildContext, Refusals) {
  {
    TempTree t;
    // Only a file with this name at the root is refused; tools/ridivo in the first test is
    // accepted.
    t.file("ridivo", "data");
    EXPECT_EQ(refusal(t),
              "the build context has a file named \"ridivo\" at its root, which would replace the daemon entry the "
              "artifact carries. Rename it or exclude it in .dockerignore.");
  }
  {
    TempTree t;
    // A backslash is a legal character in a file name on this system, but it is refused in an
    // entry name. The expected message shows the name with the backslash escaped.
    t.file("a\\b", "x");
    EXPECT_EQ(refusal(t),
              "\"a\\\\b\" is not a build context entry name: it must be a relative path of `/`-separated segments, "
              "none empty, `.` or `..`, and no backslash.");
  }
  {
    TempTree t;
    // The raw byte makes the name invalid text. The expected message carries the path with that
    // byte replaced by a fixed substitute sequence, not the raw bytes.
    t.file("bad\xFFname", "x");
    t.file(".dockerignore", "bad*\n");  // the name is checked before the patterns
    EXPECT_EQ(refusal(t), "the build context holds " + (t.root() / "bad\xEF\xBF\xBDname").string() +
                              ", whose name is not UTF-8; a zip entry name is text. Rename it or exclude it in "
                              ".dockerignore.");
  }
  {
    TempTree t;
    // The same bad name inside an excluded directory is never met, so collection succeeds with no
    // entries.
    t.file("junk/bad\xFFname", "x");
    t.file(".dockerignore", "junk\n");  // never listed
    EXPECT_TRUE(collect(t).entries.empty());
  }
  {
    TempTree t;
    // A malformed pattern refuses the context even when it follows a valid one. The message is
    // prefixed with the path of the ignore file.
    t.file(".dockerignore", "ok\n[z-a]\n");
    EXPECT_EQ(refusal(t), (t.root() / ".dockerignore").string() +
                              ": the ignore pattern \"[z-a]\" is malformed: the class range z-a runs backwards");
  }
  {
    TempTree t;
    // An ignore file whose bytes are not valid UTF-8 is reported as a read failure of that file.
    t.file(".dockerignore", "\xFF\n");
    EXPECT_EQ(refusal(t), "could not read " + (t.root() / ".dockerignore").string() +
                              ": stream did not contain valid UTF-8");
  }
  // Uses the default ceiling. A path that does not exist is reported as not being a directory.
  auto missing = collect_build_context(std::filesystem::path("/nonexistent/ctx"), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "the build context /nonexistent/ctx is not a directory. Pass the directory the task's Dockerfile builds "
            "from.");
}

TEST(BuildContext, UnreadableFileAndDirectoryAreRefused) {
  // Root is not bound by permission bits, so the reads would succeed and the expected refusals
  // could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  // Mode 0 makes the file unreadable. After that refusal it is made readable again, so the next
  // collection gets as far as the closed directory.
  const auto secret = t.file("secret", "s", 0);
  EXPECT_EQ(refusal(t), "could not read " + secret.string() + ": Permission denied (os error 13)");
  ::chmod(secret.c_str(), 0644);
  const auto closed = t.dir("closed");
  ::chmod(closed.c_str(), 0);
  EXPECT_EQ(refusal(t), "could not list " + closed.string() + ": Permission denied (os error 13)");
}

// Passing no directory is not an error: the result holds neither a context nor project files.
TEST(BuildContext, EmptyDirectoryAndNoDirectory) {
  TempTree t;
  const BuildContext c = collect(t);
  EXPECT_TRUE(c.entries.empty());
  EXPECT_TRUE(c.warnings.empty());
  auto none = collect_build_context(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->context.has_value());
  EXPECT_FALSE(none->project_files.has_value());
}

// Everything an entry read as the artifact is packed yields, or its refusal.
Result<std::string> read_when_packed(const ContextEntry& e) {
  // The reader is called with a buffer and its size and returns the count of bytes read; a count
  // of zero ends the loop and returns everything gathered.
  ZZ_ASSIGN(auto reader, e.open());
  std::string out;
  char buffer[7];  // small, so that reads end in every place
  for (;;) {
    // With a 7-byte buffer, 14 bytes arrive as 7, 7, then 0, and 10 bytes arrive as 7, 3, then 0.
    ZZ_ASSIGN(auto n, reader(buffer, sizeof buffer));
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

// WhenPacked defers reading content. The walk records names and sizes only, and each entry reopens
// its file when read, checking it against the listed size.
TEST(BuildContext, FilesReadWhenPackedYieldWhatTheWalkListedOrAreRefused) {
  TempTree t;
  t.file("same", "steady content");
  const auto grows = t.file("grows", "0123456789");
  const auto shrinks = t.file("shrinks", "0123456789");
  const auto gone = t.file("gone", "x");
  const auto swapped = t.file("swapped", "x");
  auto r = collect_build_context(t.root(), std::nullopt, kContextCeiling, ContentReading::WhenPacked);
  ASSERT_TRUE(r && r->context);
  const auto& entries = r->context->entries;
  ASSERT_EQ(names_of(*r->context), (std::vector<std::string>{"gone", "grows", "same", "shrinks", "swapped"}));
  // In this mode no entry holds content after the walk.
  for (const ContextEntry& e : entries) EXPECT_TRUE(e.data.empty()) << e.name;
  // The listed size comes from the walk: "steady content" is 14 bytes.
  EXPECT_EQ(entries[2].size, 14u);
  EXPECT_EQ(*read_when_packed(entries[2]), "steady content");

  // After the walk: grows gains a byte (11 where 10 were listed), shrinks loses one (9 where 10),
  // gone is deleted, and swapped is replaced by a symlink to same.
  t.file("grows", "0123456789+");
  t.file("shrinks", "012345678");
  ::unlink(gone.c_str());
  ::unlink(swapped.c_str());
  ASSERT_EQ(::symlink("same", swapped.c_str()), 0);
  // A size that differs from the listed one is refused, and the message gives both counts.
  EXPECT_EQ(read_when_packed(entries[1]).error().message,
            "could not read " + grows.string() +
                ": it changed while the build context was packed (11 bytes where 10 were listed); run again once it "
                "is settled");
  EXPECT_EQ(read_when_packed(entries[3]).error().message,
            "could not read " + shrinks.string() +
                ": it changed while the build context was packed (9 bytes where 10 were listed); run again once it is "
                "settled");
  EXPECT_EQ(read_when_packed(entries[0]).error().message,
            "could not read " + gone.string() + ": No such file or directory (os error 2)");
  // A name swapped for a symlink is not followed.
  EXPECT_EQ(read_when_packed(entries[4]).error().message,
            "could not read " + swapped.string() + ": Too many levels of symbolic links (os error 40)");
  // The operating-system error at this stage is still reported as InvalidArg.
  EXPECT_EQ(read_when_packed(entries[4]).error().kind, ErrorKind::InvalidArg);
}

}  // namespace
}  // namespace zz::images
