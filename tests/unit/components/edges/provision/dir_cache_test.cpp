/*
 * Tests DirRidivoCache, which keeps a binary and its verification record under
 * state/ridivo/v<version>. read returns a snapshot of each file's state and bytes without creating
 * anything. Writing begins with lock, followed by install_binary and install_record, and discard
 * removes what is there. A BytesAllocator passed at construction can supply storage for the binary
 * only.
 */
#include "components/edges/provision/dir_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/unit/components/edges/provision/temp_dir.hpp"

using namespace zz;
using namespace zz::edges;

namespace {

using zz::testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Only its address is used, as a tag on storage lent by the test allocator, which owner_if is then
// asked about.
const char kTag = 0;

}  // namespace

// Reading a missing entry reports Absent and creates no directories.
TEST(DirCache, AMissingEntryReadsEmptyAndCreatesNothing) {
  TempDir t;
  DirRidivoCache cache(t.path() / "state", "1.1.1");
  auto snapshot = cache.read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->binary.state, CachedFile::State::Absent);
  EXPECT_FALSE(std::filesystem::exists(t.path() / "state"));
}

// The version directory gets a 'v' prefix. Directories are 0700, the binary is 0755, and the
// directory holds just the binary and its record with no leftover files. A second cache object
// reads back what the first wrote.
TEST(DirCache, InstallPublishesOwnerOnlyDirectoriesAnExecutableAndItsRecord) {
  TempDir t;
  const auto state = t.path() / "state";
  DirRidivoCache cache(state, "1.1.1");
  ASSERT_TRUE(cache.lock());
  ASSERT_TRUE(cache.install_binary(span_of("\x7f" "ELF binary")));
  ASSERT_TRUE(cache.install_record("{\"r\":1}"));
  const auto dir = state / "ridivo" / "v1.1.1";
  EXPECT_EQ(mode_of(state / "ridivo"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ridivo"), 0755u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ridivo", "ridivo.verified.json"}));
  EXPECT_EQ(cache.binary_path(), (dir / "ridivo").string());

  DirRidivoCache again(state, "1.1.1");
  auto snapshot = again.read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->binary.bytes, "\x7f" "ELF binary");
  EXPECT_EQ(snapshot->record.bytes, "{\"r\":1}");
}

// The install happens in an inner scope, so the writing cache is gone before the reads.
TEST(DirCache, TheBinaryGoesIntoLentStorageOnlyWhenItsSizeFits) {
  TempDir t;
  const auto state = t.path() / "state";
  {
    DirRidivoCache cache(state, "2");
    ASSERT_TRUE(cache.lock());
    ASSERT_TRUE(cache.install_binary(span_of("twelve bytes")));
  }
  int lent = 0;
  auto storage = std::make_shared<std::string>();
  // Counts each call and returns storage of exactly the requested size. The 12-byte binary is read
  // into it once, while the record gets ordinary storage.
  BytesAllocator exact = [&](std::size_t n) {
    ++lent;
    storage->assign(n, '\0');
    return Bytes::lent(storage, &kTag, reinterpret_cast<unsigned char*>(storage->data()), n);
  };
  auto snapshot = DirRidivoCache(state, "2", exact).read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(lent, 1);
  EXPECT_NE(snapshot->binary.bytes.owner_if(&kTag), nullptr);
  EXPECT_EQ(snapshot->binary.bytes, "twelve bytes");
  EXPECT_EQ(snapshot->record.bytes.owner_if(&kTag), nullptr);  // only the binary is lent storage

  // An allocator returning empty Bytes does not fail the read; the binary's bytes are still
  // returned.
  BytesAllocator refusing = [](std::size_t) { return Bytes(); };
  snapshot = DirRidivoCache(state, "2", refusing).read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->binary.bytes, "twelve bytes");
}

// Directories are set to owner-only modes, as install leaves them. A symlink at the binary's name
// and a directory at the record's name are both reported NotRegular rather than followed. discard
// removes the link without touching its target, then fails on the directory, naming the Discard
// step and that path.
TEST(DirCache, LinksAndOtherFilesAreNeverRead) {
  TempDir t;
  const auto dir = t.path() / "state" / "ridivo" / "v1";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(t.path() / "state" / "ridivo", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::ofstream(t.path() / "elsewhere") << "outside";
  std::filesystem::create_symlink(t.path() / "elsewhere", dir / "ridivo");
  std::filesystem::create_directory(dir / "ridivo.verified.json");
  DirRidivoCache cache(t.path() / "state", "1");
  auto snapshot = cache.read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->binary.state, CachedFile::State::NotRegular);
  EXPECT_EQ(snapshot->record.state, CachedFile::State::NotRegular);
  ASSERT_TRUE(cache.lock());
  auto discarded = cache.discard();  // the link goes; a directory at the record's name cannot
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().step, CacheStep::Discard);
  EXPECT_EQ(discarded.error().path, (dir / "ridivo.verified.json").string());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "ridivo")));
  EXPECT_TRUE(std::filesystem::exists(t.path() / "elsewhere"));
}
