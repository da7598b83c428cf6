/*
 * Tests import_name_record against an in-memory NameStore and a fake daemon session. The
 * reachability probe is swapped for a counting lambda whose side effect each test picks. The
 * import returns false when it files a new name and true when it refreshes the same VM's record.
 * It refuses a name that was filed for another VM while the probe ran, and it writes nothing if
 * the probe fails or the record is invalid. probe_dev_null is checked separately: a 200 or 404
 * from the daemon counts as an answer, while 401 and 500 do not.
 */
#include "components/app/names/import.hpp"

#include <map>

#include <gtest/gtest.h>

#include "tests/unit/components/app/session/fake_daemon.hpp"

namespace zz::names::import_test {
namespace {

using session::testing::run;

class MemoryStore final : public NameStore {
 public:
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, NameRecord, std::less<>> records;
  // Counts only calls to create(), so a test that edits records directly leaves it untouched.
  int creates = 0;
  Result<std::optional<NameRecord>> read(std::string_view name) override {
    auto it = records.find(name);
    if (it == records.end()) return std::optional<NameRecord>{};
    return std::optional<NameRecord>{it->second};
  }
  Status create(const NameRecord& record) override {
    ++creates;
    records[record.name] = record;
    return {};
  }
  Result<bool> remove(std::string_view name) override { return records.erase(std::string(name)) > 0; }
  Result<std::vector<NameRecord>> list() override { return std::vector<NameRecord>{}; }
  std::string directory() const override { return "/mem"; }
  Result<std::vector<std::string>> release_by_vm(std::string_view) override { return std::vector<std::string>{}; }
};

// Every field is fixed except the VM id, so two of these records are equal exactly when their VM
// ids match.
NameRecord record_of(std::string vm) {
  return {"box", std::move(vm), "vm.example", "agent-secret", "us-east-1", 7, std::nullopt, std::nullopt, "open"};
}

struct Rig {
  session::testing::Rig daemon;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  int probes = 0;

  // probe_effect runs inside the probe, so a test can change the store after the import has read
  // it and before it writes.
  Result<bool> import(NameRecord record, std::function<Status()> probe_effect = [] { return Status{}; }) {
    AnswerProbe probe = [this, probe_effect](session::DaemonSession) -> boost::asio::awaitable<Status> {
      ++probes;
      co_return probe_effect();
    };
    return run(import_name_record(store, std::move(record), daemon.session(false), probe));
  }
};

// The first import finds no "box" and files it (false). The second finds the same VM and refreshes
// it (true). The probe runs on both imports.
TEST(ImportNameRecord, FreeThenRefresh) {
  Rig rig;
  EXPECT_EQ(rig.import(record_of("mvm-1")).value(), false);
  EXPECT_EQ(rig.store->records.at("box"), record_of("mvm-1"));
  EXPECT_EQ(rig.import(record_of("mvm-1")).value(), true);
  EXPECT_EQ(rig.probes, 2);
}

TEST(ImportNameRecord, ANameFiledMeanwhileForAnotherVmIsNotOverwritten) {
  Rig rig;
  // While the probe runs, "box" is filed for mvm-2. The import must notice that the record has
  // changed under it and refuse with Precondition, not overwrite it.
  auto got = rig.import(record_of("mvm-1"), [&] {
    rig.store->records["box"] = record_of("mvm-2");
    return Status{};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Precondition);
  // Only the start of the message is compared: rfind(…, 0) == 0 is a prefix test.
  EXPECT_EQ(got.error().message.rfind("\"box\" is already registered in /mem to mvm-2, and this import names mvm-1", 0),
            0u);
  EXPECT_EQ(rig.store->creates, 0);
}

TEST(ImportNameRecord, AFailedProbeOrABadRecordWritesNothing) {
  Rig rig;
  // The probe's own error comes back unchanged as the import's error.
  auto refused = rig.import(record_of("mvm-1"), [] { return Status(fail(ErrorKind::Retryable, "cut")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cut");
  // A record with an empty region fails validation as InvalidArg, and nothing is created.
  NameRecord empty_region = record_of("mvm-1");
  empty_region.region.clear();
  auto invalid = rig.import(empty_region);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(invalid.error().message,
            "name record \"box\" has an empty region; a record must carry everything an adopt needs");
  EXPECT_EQ(rig.store->creates, 0);
}

TEST(ProbeDevNull, AnyDaemonAnswerCountsOnlyAnAnswer) {
  // Each status is paired with whether it should count as the daemon answering: a 404 still proves
  // the daemon is there, while 401 and 500 do not.
  for (const auto& [status, answered] : std::vector<std::pair<std::uint16_t, bool>>{{200, true}, {404, true},
                                                                                    {401, false}, {500, false}}) {
    session::testing::Rig daemon;
    daemon.transport = std::make_shared<session::testing::FakeTransport>(
        [status](const DaemonRequest&) -> Result<DaemonResponse> { return DaemonResponse{status, {}, "{}", nullptr}; });
    const Status probed = run(probe_dev_null(daemon.session(false)));
    EXPECT_EQ(probed.has_value(), answered) << status;
    ASSERT_EQ(daemon.transport->sent().size(), 1u);
    // The probe is a single file read of /dev/null, with the path percent-encoded in the query.
    EXPECT_EQ(daemon.transport->sent()[0].path, "/v1/fs/file?path=%2Fdev%2Fnull");
  }
}

}  // namespace
}  // namespace zz::names::import_test
