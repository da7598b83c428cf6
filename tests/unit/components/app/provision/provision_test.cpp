/*
 * Tests provision_ridivo_binary against FakeSystem along its three routes: a caller-supplied path
 * (argument before $KESTRUN_RIDIVO), a cache entry whose verified record matches, and a fetch that
 * verifies, locks, installs the binary and writes its record. Each test reads back the shared
 * cache entry, the list of sources created and the progress lines to see which steps ran or were
 * skipped. Error texts are compared verbatim.
 */
#include "components/app/provision/provision.hpp"

#include <gtest/gtest.h>

#include "components/app/provision/verify_release.hpp"
#include "fake_system.hpp"

using namespace zz;
using namespace zz::provision;
using zz::testing::elf;
using zz::testing::FakeSystem;

namespace {

// Pairs a FakeSystem with the progress lines the provisioner emits, so each test calls go() and
// then inspects both. By default every ProvisionArgs field is left at its default.
struct Provisioning {
  FakeSystem system;
  std::vector<std::string> lines;
  Result<ProvisionedRidivo> go(ProvisionArgs args = {}) {
    return provision_ridivo_binary(system, std::move(args), [this](std::string_view l) { lines.emplace_back(l); });
  }
};

// Relies on CachedFile's byte field being constructible from a std::string.
CachedFile regular(std::string bytes) { return {CachedFile::State::Regular, std::move(bytes)}; }

// The manual-download hint expected in fetch failures. It names v1.1.1 because those tests pass no
// version, and v1.1.1 is the default.
const std::string kManual =
    "manual download: `gh release download v1.1.1 --repo zezoruzi/zezoruzi-ridivo --pattern ridivo` (then `gh "
    "attestation verify ridivo --repo zezoruzi/zezoruzi-ridivo --cert-identity "
    "https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/v1.1.1`), and pass its path "
    "as the binary or $KESTRUN_RIDIVO";

}  // namespace

// The argument beats $KESTRUN_RIDIVO, and v2.0 is reported as 2.0. The digest covers the file's
// bytes, no cache is opened (created_for stays empty), and exactly one line is logged.
TEST(CallerSupplied, ArgumentWinsAndNothingElseIsConsulted) {
  Provisioning r;
  r.system.files["/bin/r"] = elf(183);
  r.system.vars["KESTRUN_RIDIVO"] = "/elsewhere";
  auto got = r.go({std::string("v2.0"), std::nullopt, std::filesystem::path("/bin/r")});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->source, RidivoSource::CallerSupplied);
  EXPECT_EQ(got->supplied_by(), SuppliedBy::Argument);
  EXPECT_EQ(got->path, "/bin/r");
  EXPECT_EQ(got->version, "2.0");
  EXPECT_EQ(got->sha256, sha256_digest(elf(183)));
  EXPECT_EQ(r.system.entry->created_for, "");
  EXPECT_EQ(r.lines, std::vector<std::string>{"using the caller's ridivo: /bin/r"});
}

TEST(CallerSupplied, RefusalsWithTheirSubjectsAndHints) {
  // The environment hints are appended only when the path came from $KESTRUN_RIDIVO. The build
  // hint appears only for the architecture refusal, and after the environment hints.
  const std::string env_hints = "\n  - unset KESTRUN_RIDIVO to provision the release asset instead\n  - or point it at a real aarch64 ridivo binary";
  const std::string build = "\n  - build one: cargo build --release -p ridivo --target aarch64-unknown-linux-musl";
  const std::string arch = "is ELF machine 0x3e, not aarch64 (0xb7). VuzevORo are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.";
  const std::string missing = "does not exist. A caller-supplied binary short-circuits provisioning, so a stale path blocks the fetch that would otherwise have worked.";
  const struct {
    bool from_env;
    std::string path;
    std::string expected;
  } cases[] = {
      {false, "/gone", "the ridivo binary /gone " + missing},
      {true, "/gone", "$KESTRUN_RIDIVO names /gone, which " + missing + env_hints},
      {true, "", "$KESTRUN_RIDIVO names , which " + missing + env_hints},
      {false, "/dir", "the ridivo binary /dir could not be read: Is a directory"},
      {true, "/dir", "$KESTRUN_RIDIVO names /dir, which could not be read: Is a directory" + env_hints},
      {false, "/x86", "the ridivo binary /x86 " + arch + build},
      {true, "/x86", "$KESTRUN_RIDIVO names /x86, which " + arch + env_hints + build},
  };
  // An empty $KESTRUN_RIDIVO counts as a named path, not as unset, and yields the missing-file
  // text with an empty name. Every case is a Precondition and never opens the cache.
  for (const auto& c : cases) {
    Provisioning r;
    r.system.unreadable["/dir"] = "Is a directory";
    r.system.files["/x86"] = elf(62);
    ProvisionArgs args;
    if (c.from_env) {
      r.system.vars["KESTRUN_RIDIVO"] = c.path;
    } else {
      args.binary = c.path;
    }
    auto got = r.go(args);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, ErrorKind::Precondition);
    EXPECT_EQ(got.error().message, c.expected);
    EXPECT_EQ(r.system.entry->created_for, "");
  }
}

// 1..2 fails as InvalidArg even though /bin/r holds an acceptable aarch64 binary.
TEST(CallerSupplied, AnInvalidVersionIsRefusedFirst) {
  Provisioning r;
  r.system.files["/bin/r"] = elf(183);
  auto got = r.go({std::string("1..2"), std::nullopt, std::filesystem::path("/bin/r")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidArg);
}

TEST(Cache, TrustedEntryAnswersWithoutAnyRequest) {
  // Runs twice: once with the plain record, and once with an extra field inserted before the
  // closing brace, so unknown record fields are tolerated.
  for (const char* extra : {"", ",\"note\":\"kept\""}) {
    Provisioning r;
    // A token and a release directory are set to show that a trusted entry creates no source at
    // all and never takes the lock.
    r.system.vars["GITHUB_TOKEN"] = "t";
    r.system.vars["KESTRUN_RELEASE_DIR"] = "/rel";
    const std::string bin = elf(183);
    r.system.entry->binary = regular(bin);
    std::string record = verified_record(sha256_digest(bin), Verification::Checksum, "1.1.1");
    record.insert(record.size() - 1, extra);
    r.system.entry->record = regular(record);
    auto got = r.go();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->source, RidivoSource::Cache);
    EXPECT_EQ(got->verification(), Verification::Checksum);
    EXPECT_EQ(got->path, "/state/ridivo/v1/ridivo");
    EXPECT_EQ(got->data, bin);
    // The cache is opened for the default state directory and the default version 1.1.1.
    EXPECT_EQ(r.system.entry->created_for, "/home/me/.kestrun/runs|1.1.1");
    EXPECT_TRUE(r.system.sources.empty());
    EXPECT_FALSE(r.system.entry->locked);
  }
}

TEST(Cache, RecordShapeIsCompactAndOrdered) {
  // Keys are alphabetical with no whitespace. Other tests build their expected records through
  // this function, so the format is pinned here.
  EXPECT_EQ(verified_record(std::string(64, 'f'), Verification::Attestation, "1.1.1"),
            "{\"sha256\":\"" + std::string(64, 'f') + "\",\"verification\":\"attestation\",\"version\":\"1.1.1\"}");
}

TEST(Cache, InconsistentEntriesAreDiscardedThenFetched) {
  const std::string bin = elf(183);
  const std::string digest = sha256_digest(bin);
  // Each case breaks one condition of a trusted entry: a regular aarch64 binary, plus a regular
  // JSON record with a lowercase sha256 equal to the binary's digest, a known verification and a
  // string version equal to the one wanted.
  const struct {
    const char* why;
    CachedFile binary;
    std::optional<CachedFile> record;
    int discards;
  } cases[] = {
      {"no record", regular(bin), std::nullopt, 1},
      {"other version", regular(bin), regular(verified_record(digest, Verification::Attestation, "1.1.2")), 1},
      {"other digest", regular(bin), regular(verified_record(std::string(64, '0'), Verification::Attestation, "1.1.1")), 1},
      {"upper-case digest", regular(bin), regular("{\"sha256\":\"" + sha256_digest(bin).replace(0, 1, "A") + "\",\"verification\":\"checksum\",\"version\":\"1.1.1\"}"), 1},
      {"unknown verification", regular(bin), regular("{\"sha256\":\"" + digest + "\",\"verification\":\"trust-me\",\"version\":\"1.1.1\"}"), 1},
      {"version not a string", regular(bin), regular("{\"sha256\":\"" + digest + "\",\"verification\":\"checksum\",\"version\":1}"), 1},
      {"not json", regular(bin), regular("{"), 1},
      {"not aarch64", regular(elf(62)), regular(verified_record(sha256_digest(elf(62)), Verification::Attestation, "1.1.1")), 1},
      {"binary a link", {CachedFile::State::NotRegular, {}}, std::nullopt, 1},
      {"record a link", regular(bin), CachedFile{CachedFile::State::NotRegular, {}}, 1},
      {"record without binary", CachedFile{}, regular(verified_record(digest, Verification::Attestation, "1.1.1")), 0},
  };
  // Every case ends in a fresh checksum-verified install; only the discard count differs. A record
  // without a binary discards nothing, because MemoryCache::read hides that record.
  for (const auto& c : cases) {
    Provisioning r;
    r.system.entry->binary = c.binary;
    r.system.entry->record = c.record;
    // GitHub unreachable for the bundle, the checksum list right: the fetch installs "checksum".
    r.system.release->asset = bin;
    r.system.release->lookup = AttestationLookup::unreachable("the ridivo.sigstore.json asset: GET x: timed out");
    r.system.release->sums = digest + "  ridivo\n";
    auto got = r.go();
    ASSERT_TRUE(got) << c.why << ": " << got.error().message;
    EXPECT_EQ(got->source, RidivoSource::Fetched) << c.why;
    EXPECT_EQ(got->verification(), Verification::Checksum);
    EXPECT_EQ(r.system.entry->discards, c.discards) << c.why;
    EXPECT_TRUE(r.system.entry->locked);
    ASSERT_TRUE(r.system.entry->record);
    EXPECT_EQ(r.system.entry->record->bytes, verified_record(digest, Verification::Checksum, "1.1.1"));
    EXPECT_EQ(r.system.entry->binary->bytes, bin);
    // With neither GITHUB_TOKEN nor KESTRUN_RELEASE_DIR set, exactly one source is made, the
    // tokenless GitHub one.
    EXPECT_EQ(r.system.sources, std::vector<std::string>{"github:-"});
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "fetched and verified ridivo v1.1.1 (checksum); cached at /state/ridivo/v1/ridivo");
  }
}

TEST(Fetch, FailuresWrapWithBothHintsAndWriteNothing) {
  Provisioning r;
  // An empty KESTRUN_RELEASE_DIR still selects the directory source, logged as "dir:" with an
  // empty path, unlike an unset variable.
  r.system.vars["KESTRUN_RELEASE_DIR"] = "";
  r.system.release->asset = elf(183);
  r.system.release->lookup = AttestationLookup::not_published("$KESTRUN_RELEASE_DIR: could not open v1.1.1/ridivo.sigstore.json: No such file or directory");
  auto got = r.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Precondition);
  const std::string& m = got.error().message;
  // The lookup's reason is wrapped under the provisioning prefix, and both hints follow. Nothing
  // is written to the entry.
  EXPECT_EQ(m.rfind("could not provision the ridivo daemon binary for v1.1.1: release v1.1.1 publishes no attestation for the ridivo it served ($KESTRUN_RELEASE_DIR: could not open", 0), 0u) << m;
  EXPECT_NE(m.find("\n  - " + kManual + "\n  - a self-built daemon works too: cargo build --release -p ridivo --target aarch64-unknown-linux-musl"), std::string::npos) << m;
  EXPECT_EQ(r.system.sources, std::vector<std::string>{"dir:"});
  EXPECT_FALSE(r.system.entry->binary);
  EXPECT_FALSE(r.system.entry->record);
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "reading ridivo v1.1.1 from v1.1.1 ($KESTRUN_RELEASE_DIR)");
}

TEST(Fetch, WrongArchitectureAssetIsNotCached) {
  Provisioning r;
  // With the attestation unreachable and the checksum matching, the asset verifies yet is refused
  // for its architecture and never installed.
  r.system.release->asset = elf(62);
  r.system.release->lookup = AttestationLookup::unreachable("down");
  r.system.release->sums = sha256_digest(elf(62)) + "  ridivo\n";
  auto got = r.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "the fetched v1.1.1 asset is ELF machine 0x3e, not aarch64 (0xb7), so it was discarded rather than cached: "
            "a wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.\n  - this is a "
            "release-asset defect worth reporting, not a local mistake");
  EXPECT_FALSE(r.system.entry->binary);
}

TEST(Fetch, CacheStepFailuresNameTheStepAndThePath) {
  Provisioning r;
  // A failing cache read keeps its own step, path and reason, with a local-filesystem hint and no
  // provisioning prefix. A failing install below is wrapped with that prefix and the
  // manual-download hint instead.
  r.system.entry->read_failure = CacheFailure{CacheStep::Read, "/state/ridivo", "it is not owned by this user"};
  auto got = r.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "could not read /state/ridivo: it is not owned by this user\n  - the failure is on "
                                 "this machine's filesystem; the platform was not involved");

  Provisioning w;
  w.system.release->asset = elf(183);
  w.system.release->lookup = AttestationLookup::unreachable("down");
  w.system.release->sums = sha256_digest(elf(183)) + "  ridivo\n";
  w.system.entry->install_failure = CacheFailure{CacheStep::Write, "/s/.ridivo.partial-7", "No space left on device"};
  got = w.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("could not provision the ridivo daemon binary for v1.1.1: could not write ridivo "
                                      "to /s/.ridivo.partial-7: No space left on device\n  - manual download",
                                      0),
            0u)
      << got.error().message;
}

TEST(Fetch, StateDirectoryFailureHasNoHints) {
  Provisioning r;
  // A state-directory failure passes through unchanged, with no hints appended.
  r.system.state_dir_failure = "could not determine an absolute user home directory; set KESTRUN_STATE_DIR explicitly";
  auto got = r.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(got.error().message, *r.system.state_dir_failure);
}
