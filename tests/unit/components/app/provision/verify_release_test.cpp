/*
 * Tests verify_ridivo_release, which downloads the ridivo asset for a tag and checks it against
 * the source's attestation lookup. It falls back to the release's SHA256SUMS only when that lookup
 * was unreachable. A not-published or empty lookup, or failing bundles, fail closed without
 * reading the checksums. The call counter and progress lines show which requests and steps
 * happened.
 */
#include "components/app/provision/verify_release.hpp"

#include <gtest/gtest.h>

#include "components/app/provision/attestation.hpp"
#include "fake_system.hpp"

using namespace zz;
using namespace zz::provision;
using zz::testing::elf;
using zz::testing::ScriptedRelease;
using zz::testing::ScriptedSource;

namespace {

// Each go() makes a fresh source over the shared release, passes default-constructed TrustMaterial
// and fixes the tag at v1.1.1.
struct Verify {
  std::shared_ptr<ScriptedRelease> release = std::make_shared<ScriptedRelease>();
  std::vector<std::string> lines;
  ReleaseOutcome go() {
    ScriptedSource source(release);
    return verify_ridivo_release(source, sigstore::TrustMaterial{}, "v1.1.1",
                                 [this](std::string_view l) { lines.emplace_back(l); });
  }
};

const std::string kBin = elf(183);

}  // namespace

TEST(AttestationPolicy, TheReleaseWorkflowAtTheTag) {
  // The identity binds the release workflow at refs/tags/<tag>. The size checks pin the exact
  // lengths, 43 and 30.
  const AttestationPolicy p = attestation_policy("v1.2.3");
  EXPECT_EQ(p.identity, "https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/v1.2.3");
  EXPECT_EQ(p.issuer, "https://token.actions.githubusercontent.com");
  EXPECT_EQ(p.issuer.size(), 43u);
  EXPECT_EQ(p.predicate_type, "https://slsa.dev/provenance/v1");
  EXPECT_EQ(p.predicate_type.size(), 30u);
}

TEST(VerifyRelease, DownloadFailureNamesTheRepository) {
  Verify v;
  v.release->asset = unexpected(std::string("GET u: HTTP 404"));
  auto got = v.go();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not download ridivo v1.1.1 from zezoruzi/zezoruzi-ridivo: GET u: HTTP 404");
}

TEST(VerifyRelease, NotPublishedFailsClosedWithoutReadingTheChecksums) {
  // A lookup that found zero bundles is treated like not_published but keeps its own reason. Both
  // cases stop after two requests.
  for (auto lookup : {AttestationLookup::not_published("the API: no attestation for the digest"),
                      AttestationLookup::found({})}) {
    Verify v;
    v.release->asset = kBin;
    v.release->sums = sha256_digest(kBin) + "  ridivo\n";
    v.release->lookup = lookup;
    auto got = v.go();
    ASSERT_FALSE(got);
    const std::string reason = lookup.kind == AttestationLookup::Kind::Bundles ? "the lookup listed no bundles"
                                                                               : "the API: no attestation for the digest";
    EXPECT_EQ(got.error(),
              "release v1.1.1 publishes no attestation for the ridivo it served (" + reason +
                  "). Every release that ships ridivo also publishes its attestation, so SHA256SUMS was not consulted "
                  "and the bytes were discarded: treat this as a replaced asset until shown otherwise. Releases before "
                  "v0.5.0 carry neither; for those, download and verify manually.");
    EXPECT_EQ(v.release->calls, 2);  // asset and attestation, never the checksum list
  }
}

TEST(VerifyRelease, EveryBundleFailingJoinsTheirTextsInOrder) {
  Verify v;
  v.release->asset = kBin;
  v.release->sums = sha256_digest(kBin) + "  ridivo\n";
  // Both bundle failures are reported between a fixed head and tail, joined by "; ". Only one
  // progress line appears, because no checksum step runs.
  v.release->lookup = AttestationLookup::found({"not json", "{\"mediaType\":\"nope\"}"});
  auto got = v.go();
  ASSERT_FALSE(got);
  const std::string& m = got.error();
  const std::string head = "the attestation for ridivo v1.1.1 did not verify: ";
  const std::string tail = ". The bytes were discarded; do not retry with verification off.";
  ASSERT_EQ(m.rfind(head, 0), 0u) << m;
  ASSERT_EQ(m.substr(m.size() - tail.size()), tail);
  EXPECT_NE(m.find("; "), std::string::npos) << m;
  EXPECT_EQ(v.lines, std::vector<std::string>{"downloaded ridivo v1.1.1; verifying its attestation"});
  EXPECT_EQ(v.release->calls, 2);
}

TEST(VerifyRelease, UnreachableFallsBackToTheChecksumList) {
  const std::string d = sha256_digest(kBin);
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unreachable = "downloaded ridivo v1.1.1, but GitHub couldn't be reached for its attestation bundle (down); checking SHA256SUMS";
  // An uppercase listing still matches, and a * before the name is accepted. The first ridivo line
  // decides, so a zero digest before the right one is a mismatch. A listing with no ridivo entry
  // fails, and so does a failed checksum download, which fails closed.
  const struct {
    ReleaseFile sums;
    std::optional<std::string> error;
  } cases[] = {
      {upper + "  ridivo\n", std::nullopt},
      {"other  x\n" + d + " *ridivo", std::nullopt},
      {std::string(64, '0') + "  ridivo\n" + d + "  ridivo\n",
       "SHA256 mismatch for ridivo: the release says " + std::string(64, '0') + ", the download hashed to " + d +
           ". The bytes were not installed; retry, and if it repeats, treat the mismatch as the finding rather than "
           "the obstacle."},
      {d + "  ridivo.sigstore.json\n", "the release's SHA256SUMS has no entry for ridivo, so nothing to verify against"},
      {unexpected(std::string("GET s: HTTP 500")),
       "downloaded ridivo v1.1.1, but could neither fetch an attestation for it (down) nor the release's SHA256SUMS (GET "
       "s: HTTP 500). An unverified download proves nothing about the bytes, so this fails closed. Releases before "
       "v0.5.0 ship no SHA256SUMS; for those, download and verify manually."},
  };
  for (const auto& c : cases) {
    Verify v;
    v.release->asset = kBin;
    v.release->sums = c.sums;
    v.release->lookup = AttestationLookup::unreachable("down");
    auto got = v.go();
    // got succeeds exactly when the case expects no error. Either way the unreachable line is
    // logged first.
    ASSERT_EQ(static_cast<bool>(got), !c.error);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(v.lines, std::vector<std::string>{unreachable});
    } else {
      EXPECT_EQ(got->verification, Verification::Checksum);
      EXPECT_EQ(got->bytes, kBin);
      EXPECT_EQ(v.lines, (std::vector<std::string>{unreachable, "SHA256SUMS entry for ridivo v1.1.1 matched"}));
    }
  }
}
