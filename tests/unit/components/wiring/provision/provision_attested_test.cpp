// Provisioning end to end over the system adapters (a release directory, the disk cache, the real
// verifier) with a generated Sigstore root standing in for the public one: the one way to see an
// "attestation" entry installed without GitHub's own signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "components/app/provision/provision.hpp"
#include "components/edges/provision/system_provision.hpp"
#include "tests/unit/components/edges/provision/temp_dir.hpp"

using namespace zz;
using namespace zz::provision;

namespace {

using zz::testing::TempDir;

// The fixture directory comes from the ZZ_RELEASE_FIXTURES macro; it holds ridivo, root.json and
// the bundle files read below.
const std::filesystem::path kFixtures = ZZ_RELEASE_FIXTURES;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// The release's bundles as an attestations API would list them.
class ListedBundles final : public ReleaseSource {
 public:
  // asset returns the fixture binary whatever name or tag is asked for, checksums answers with an
  // error, and attestation reports `bundles_` as found.
  explicit ListedBundles(std::vector<std::string> bundles) : bundles_(std::move(bundles)) {}
  ReleaseFile asset(std::string_view, std::string_view) const override { return slurp(kFixtures / "ridivo"); }
  ReleaseFile checksums(std::string_view) const override { return unexpected(std::string("not asked")); }
  AttestationLookup attestation(std::string_view, std::string_view) const override {
    return AttestationLookup::found(bundles_);
  }

 private:
  std::vector<std::string> bundles_;
};

// Environment lookups come only from `vars`. github ignores its argument and serves `listed`.
// trusted_root gives the generated root, so verification runs against test keys.
class TestRootSystem final : public edges::SystemProvision {
 public:
  std::map<std::string, std::string> vars;
  std::vector<std::string> listed;
  std::optional<std::string> env(std::string_view name) override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<ReleaseSource> github(std::optional<std::string>) override {
    return std::make_unique<ListedBundles>(listed);
  }
  std::string_view trusted_root() override { return root_; }

 private:
  std::string root_ = slurp(kFixtures / "root.json");
};

// Members are initialised in declaration order, so `dir` exists before `state` is built from
// dir.path().
struct Release {
  TempDir dir;
  TestRootSystem system;
  std::filesystem::path state = dir.path() / "state";

  // A release directory whose bundle file is `bundle`.
  explicit Release(const char* bundle) {
    // The layout is releases/v1.1.1/ridivo, plus ridivo.sigstore.json when a bundle is given;
    // KESTRUN_RELEASE_DIR points at `releases`.
    const auto tag = dir.path() / "releases" / "v1.1.1";
    std::filesystem::create_directories(tag);
    std::filesystem::copy_file(kFixtures / "ridivo", tag / "ridivo");
    if (bundle) std::filesystem::copy_file(kFixtures / bundle, tag / "ridivo.sigstore.json");
    system.vars["KESTRUN_RELEASE_DIR"] = (dir.path() / "releases").string();
  }
  // The callback passed last ignores every message it receives.
  Result<ProvisionedRidivo> go() { return provision_ridivo_binary(system, {std::nullopt, state, std::nullopt, {}}, [](std::string_view) {});
  }
};

}  // namespace

// Each bundle runs twice on a fresh Release. The first run fetches, verifies and writes the entry;
// the second is served from the cache and still reports attestation.
TEST(ProvisionAttested, GoodBundlesInstallAnAttestationEntry) {
  for (const char* bundle : {"attested-v0.3.json", "attested-rekor-v2-tsa-only.json"}) {
    Release r(bundle);
    auto got = r.go();
    ASSERT_TRUE(got) << bundle << ": " << got.error().message;
    EXPECT_EQ(got->source, RidivoSource::Fetched);
    EXPECT_EQ(got->verification(), Verification::Attestation);
    EXPECT_EQ(got->data, slurp(kFixtures / "ridivo"));
    const auto entry = r.state / "ridivo" / "v1.1.1";
    EXPECT_EQ(slurp(entry / "ridivo.verified.json"),
              "{\"sha256\":\"" + got->sha256 + "\",\"verification\":\"attestation\",\"version\":\"1.1.1\"}");
    struct stat st {};
    ASSERT_EQ(::stat((entry / "ridivo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // This second run reuses the same state directory.
    auto again = r.go();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source, RidivoSource::Cache);
    EXPECT_EQ(again->verification(), Verification::Attestation);
  }
}

TEST(ProvisionAttested, BundlesThatProveSomethingElseAreRefused) {
  const std::string identity =
      "https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/v1.1.";
  const std::pair<const char*, std::string> cases[] = {
      {"other-predicate.json",
       "predicate type mismatch: expected https://slsa.dev/provenance/v1, got https://slsa.dev/provenance/v0.2"},
      {"message-signature.json", "the bundle signs a message, not an in-toto attestation"},
      {"other-tag.json", "identity mismatch: expected " + identity + "1, got " + identity + "0"},
  };
  for (const auto& [bundle, why] : cases) {
    Release r(bundle);
    // Each of these bundles fails, and the entry directory is left existing but empty.
    auto got = r.go();
    ASSERT_FALSE(got) << bundle;
    // Only the first line is compared; anything after the first newline is ignored.
    EXPECT_EQ(got.error().message.substr(0, got.error().message.find('\n')),
              "could not provision the ridivo daemon binary for v1.1.1: the attestation for ridivo v1.1.1 did not "
              "verify: " + why + ". The bytes were discarded; do not retry with verification off.");
    EXPECT_TRUE(std::filesystem::is_empty(r.state / "ridivo" / "v1.1.1")) << bundle;
  }
}

// Clearing `vars` removes the release directory, so bundles come from `github`. The bundle for
// another tag fails, the v0.3 bundle verifies, and the success carries no trace of the earlier
// failure.
TEST(ProvisionAttested, TheFirstBundleThatVerifiesWinsAndEarlierFailuresAreDropped) {
  Release r(nullptr);
  r.system.vars.clear();
  r.system.listed = {slurp(kFixtures / "other-tag.json"), slurp(kFixtures / "attested-v0.3.json"), "not even JSON"};
  auto got = r.go();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->verification(), Verification::Attestation);
}
