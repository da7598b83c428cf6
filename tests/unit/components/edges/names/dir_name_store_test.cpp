/*
 * Tests DirNameStore, which keeps one JSON file per NameRecord in a names directory inside a state
 * directory. A store is built either at a given state directory or from the environment. A store
 * that cannot resolve its directory fails every operation with the same reason. The cases cover
 * creation with owner-only modes, refusal of bad names before the disk is touched, unreadable
 * records that keep their name taken, list filtering and duplicates, release by VM id,
 * state-directory fallbacks, and concurrent readers that must never see a partly written record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/core/prelude/name_record_text.hpp"
#include "components/edges/names/dir_name_store.hpp"
#include "tests/unit/components/edges/provision/temp_dir.hpp"

namespace zz::names {
namespace {

namespace fs = std::filesystem;

// Every field except the name and VM id is fixed, so two records built here differ only in those
// two values.
NameRecord record(std::string name, std::string vm = "zizorir-1") {
  return {std::move(name), std::move(vm), "https://e.example", "tok", "us-east-1", 42, "S=", std::nullopt, "open"};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat reports a symlink's own mode rather than its target's, and only the permission bits are
// kept.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Writes directly through a stream, bypassing the store, to plant files the store did not create.
void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Before the directory exists, list is empty and read and remove report absence rather than an
// error. Only create makes the directories, each with mode 0700, and the record file with mode
// 0600.
TEST(DirNameStore, FreshStateDirectoryIsEmptyAndCreateMakesItPrivate) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path() / "state");
  EXPECT_TRUE(store.list()->empty());
  EXPECT_FALSE(*store.read("web"));
  EXPECT_FALSE(*store.remove("web"));
  ASSERT_TRUE(store.create(record("web")));
  const auto path = tmp.path() / "state" / "names" / "web.json";
  EXPECT_EQ(slurp(path),
            "{\n  \"name\": \"web\",\n  \"zizorirId\": \"zizorir-1\",\n  \"endpoint\": \"https://e.example\",\n"
            "  \"agentToken\": \"tok\",\n  \"region\": \"us-east-1\",\n  \"at\": 42,\n  \"identityHostSeed\": \"S=\",\n"
            "  \"egressPosture\": \"open\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "state" / "names"), 0700u);
  EXPECT_EQ(*store.read("web"), record("web"));
  EXPECT_EQ(store.directory(), (tmp.path() / "state" / "names").string());
  // Only the record is left behind: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// A pre-existing file with mode 0644 ends up 0600, so a rewrite does not keep the old file's mode.
TEST(DirNameStore, RewriteReplacesAnOpenFileWithAnOwnerOnlyOne) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path());
  fs::create_directories(tmp.path() / "names");
  const auto path = tmp.path() / "names" / "web.json";
  put(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store.create(record("web", "zizorir-2")));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ((*store.read("web"))->zizorir_id, "zizorir-2");
}

// 'a/b' and '..' are refused, and so is 'zizorir-9'. A refused create leaves the state directory
// uncreated.
TEST(DirNameStore, BadNamesAreRefusedBeforeTheDiskIsTouched) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path() / "state");
  auto created = store.create(record("a/b"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ErrorKind::InvalidArg);
  EXPECT_FALSE(fs::exists(tmp.path() / "state"));
  EXPECT_EQ(store.read("..").error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(store.remove("zizorir-9").error().kind, ErrorKind::InvalidArg);
}

// A malformed file, a record padded with 1 MiB of spaces, and a symlink to a good record are each
// refused by read as Precondition with the same message. list skips all three, and remove still
// deletes the broken one.
TEST(DirNameStore, UnreadableRecordsKeepTheirNameTaken) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path());
  ASSERT_TRUE(store.create(record("good")));
  const auto names = tmp.path() / "names";
  put(names / "broken.json", "{not json");
  put(names / "big.json", name_record_file_text(record("big")) + std::string(1 << 20, ' '));
  ASSERT_EQ(::symlink((names / "good.json").c_str(), (names / "link.json").c_str()), 0);
  for (const char* name : {"broken", "big", "link"}) {
    auto r = store.read(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::Precondition);
    EXPECT_EQ(r.error().message, "name record " + (names / (std::string(name) + ".json")).string() +
                                     " is unreadable; the name stays taken until you inspect or delete that file");
  }
  auto listed = store.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "good");
  EXPECT_TRUE(*store.remove("broken"));
  EXPECT_FALSE(fs::exists(names / "broken.json"));
}

// Upper-case ".JSON", other suffixes, a bare ".json", a dot-prefixed temporary name and a
// directory are all skipped. A record's name comes from its content, so copy.json and a.json both
// list as "a", both are kept, and the result is ordered by name.
TEST(DirNameStore, ListTakesOnlyJsonFilesAndKeepsTwoFilesHoldingOneName) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path());
  ASSERT_TRUE(store.create(record("b")));
  const auto names = tmp.path() / "names";
  const auto text = name_record_file_text(record("x"));
  for (const char* skipped : {"x.JSON", "x.json.bak", ".json", ".x.json.1-2.tmp"}) put(names / skipped, text);
  fs::create_directories(names / "dir.json");
  put(names / "copy.json", name_record_file_text(record("a", "zizorir-7")));
  put(names / "a.json", name_record_file_text(record("a", "zizorir-8")));
  auto listed = store.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[1].name, "a");
  EXPECT_EQ((*listed)[2].name, "b");
}

// Every file whose record names the VM is removed, including alias.json whose file name differs
// from the record's name. One name is returned per file removed, so "web" appears twice. An
// unknown VM yields an empty list, not an error.
TEST(DirNameStore, ReleaseByVmRemovesEveryFileNamingThatVm) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path());
  ASSERT_TRUE(store.create(record("web", "zizorir-1")));
  ASSERT_TRUE(store.create(record("api", "zizorir-2")));
  put(tmp.path() / "names" / "alias.json", name_record_file_text(record("web", "zizorir-1")));
  EXPECT_TRUE(store.release_by_vm("zizorir-9")->empty());
  auto removed = store.release_by_vm("zizorir-1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{"web", "web"}));
  auto left = store.list();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "api");
}

// With both variables empty, no default directory can be resolved. Every call then returns that
// reason, and directory() is empty.
TEST(DirNameStore, UnavailableStoreFailsEveryOperationWithItsReason) {
  ::setenv("KESTRUN_STATE_DIR", "", 1);
  ::setenv("HOME", "", 1);
  auto store = DirNameStore::in_default_state_dir();
  const std::string reason = "could not determine an absolute user home directory; set KESTRUN_STATE_DIR explicitly";
  EXPECT_EQ(store.read("web").error().message, reason);
  EXPECT_EQ(store.create(record("web")).error().message, reason);
  EXPECT_EQ(store.remove("web").error().kind, ErrorKind::Precondition);
  EXPECT_EQ(store.list().error().message, reason);
  EXPECT_EQ(store.release_by_vm("zizorir-1").error().message, reason);
  EXPECT_EQ(store.directory(), "");
}

// A nonempty KESTRUN_STATE_DIR is used as given, even when relative. Otherwise an absolute HOME
// gives HOME/.kestrun/runs, and a relative HOME leaves the store unavailable. With HOME unset, the
// path comes from the password database and is absolute.
TEST(StateDir, FromTheVariableTheHomeOrThePasswordDatabase) {
  ::setenv("KESTRUN_STATE_DIR", "rel/state", 1);
  EXPECT_EQ(DirNameStore::in_default_state_dir().dir(), fs::path("rel/state/names"));
  ::setenv("KESTRUN_STATE_DIR", "", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(DirNameStore::in_default_state_dir().dir(), fs::path("/h/.kestrun/runs/names"));
  ::setenv("HOME", "h", 1);
  EXPECT_EQ(DirNameStore::in_default_state_dir().directory(), "");
  ::unsetenv("HOME");
  const auto from_passwd = DirNameStore::in_default_state_dir().dir();
  EXPECT_TRUE(from_passwd.is_absolute());
  EXPECT_EQ(from_passwd.filename(), "names");
}

// Three readers, each with its own store on the same directory, read and list while the writer
// rewrites the record 300 times. A failed read, a missing record, or a list not holding exactly
// one record counts as bad.
TEST(DirNameStore, ReadersNeverSeeAHalfWrittenRecord) {
  testing::TempDir tmp;
  auto store = DirNameStore::at_state_dir(tmp.path());
  ASSERT_TRUE(store.create(record("web", "zizorir-0")));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      auto mine = DirNameStore::at_state_dir(tmp.path());
      while (!done) {
        auto r = mine.read("web");
        if (!r || !*r) ++bad;
        auto l = mine.list();
        if (!l || l->size() != 1) ++bad;
      }
    });
  // A long record makes a torn write likely to be seen were the file rewritten in place.
  for (int i = 0; i < 300; ++i) {
    auto r = record("web", "zizorir-" + std::to_string(i));
    r.agent_token = std::string(20000, 't');
    ASSERT_TRUE(store.create(r));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zz::names
