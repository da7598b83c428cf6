// Real bundles from GitHub Actions, checked against the embedded public-good trusted root.
#include <gtest/gtest.h>

#include "platform/sigstore/verify.hpp"
#include "support.hpp"

namespace zz::sigstore {
namespace {

using test::bytes;
using test::test_file;

// Issuer that every passing policy here names; the issuer-mismatch check below expects it back as
// the "got" value, so the certificates must carry this exact string.
constexpr std::string_view kGithubIssuer = "https://token.actions.githubusercontent.com";
// The identities the certificates of these bundles were issued to.
constexpr std::string_view kSigstoreJsIdentity =
    "https://github.com/sigstore/sigstore-js/.github/workflows/release.yml@refs/heads/main";
constexpr std::string_view kReusableIdentity =
    "https://github.com/github/artifact-attestations-workflows/.github/workflows/"
    "attest.yml@09b495c3f12c7881b3cc17209a327792065c1a1d";
// An identity that none of the bundles were issued to, so a verification under it can fail on the
// identity alone while the signature, log entry and artifact all check out.
constexpr std::string_view kReleaseIdentity =
    "https://github.com/zezoruzi/zezoruzi-ridivo/.github/workflows/release.yml@refs/tags/v1.0.0";

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions only work in functions
// returning void; a failed load still marks the test failed and prints the reader's message.
TrustMaterial public_good() {
  auto trust = load_trusted_root(embedded_public_good_root());
  EXPECT_TRUE(trust.has_value()) << trust.error();
  return *trust;
}

// Paths are relative to the test data directory; identity is the certificate identity a policy
// must name for verification to pass.
struct RealBundle {
  const char* bundle;
  const char* artifact;
  std::string_view identity;
};

class RealBundles : public testing::TestWithParam<RealBundle> {};

// Each case verifies the same bundle four times against one trust material: with the matching
// policy, then changing only the identity, only the issuer, or only the artifact bytes, so each
// refusal can be traced to that one field.
TEST_P(RealBundles, VerifyUnderTheirOwnWorkflowAndFailTheReleasePolicyOnIdentityAlone) {
  const RealBundle& c = GetParam();
  std::string bundle = test_file(c.bundle);
  std::string artifact = test_file(c.artifact);
  // read_file returns an empty string when the file cannot be opened, so these guards turn a
  // missing data file into a clear failure instead of a misleading verification error.
  ASSERT_FALSE(bundle.empty());
  ASSERT_FALSE(artifact.empty());
  TrustMaterial trust = public_good();

  auto own = verify_bundle(trust, bundle, bytes(artifact), Policy{std::string(c.identity), std::string(kGithubIssuer)});
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->kind, ContentKind::dsse);
  EXPECT_EQ(own->payload_type, "application/vnd.in-toto+json");
  // The verified payload must be an in-toto statement that mentions the SLSA provenance v1
  // predicate.
  EXPECT_NE(own->payload.find("https://slsa.dev/provenance/v1"), std::string::npos);

  auto release = verify_bundle(trust, bundle, bytes(artifact),
                               Policy{std::string(kReleaseIdentity), std::string(kGithubIssuer)});
  ASSERT_FALSE(release.has_value());
  // The error names the policy's identity first and the certificate's second.
  EXPECT_EQ(release.error(), "identity mismatch: expected " + std::string(kReleaseIdentity) + ", got " +
                                 std::string(c.identity));

  auto other_issuer = verify_bundle(trust, bundle, bytes(artifact), Policy{std::string(c.identity), "https://accounts.example"});
  ASSERT_FALSE(other_issuer.has_value());
  EXPECT_EQ(other_issuer.error(),
            "issuer mismatch: expected https://accounts.example, got " + std::string(kGithubIssuer));

  // One appended byte changes the digest, so it matches no subject even though the envelope
  // signature is still valid.
  std::string other_artifact = artifact + "x";
  auto wrong_bytes =
      verify_bundle(trust, bundle, bytes(other_artifact), Policy{std::string(c.identity), std::string(kGithubIssuer)});
  ASSERT_FALSE(wrong_bytes.has_value());
  EXPECT_EQ(wrong_bytes.error(), "artifact hash does not match any subject in attestation");
}

// The first two cases pair one artifact and identity with two different bundle files, so both
// bundle files must verify the same way.
INSTANTIATE_TEST_SUITE_P(
    Github, RealBundles,
    testing::Values(RealBundle{"data/sigstore-js-2.1.0-bundle.json", "data/sigstore-js-2.1.0.tgz", kSigstoreJsIdentity},
                    RealBundle{"data/sigstore-js-2.1.0-bundle-v0.1.json", "data/sigstore-js-2.1.0.tgz", kSigstoreJsIdentity},
                    RealBundle{"data/reusable-workflow-attestation.sigstore.json", "data/reusable-workflow-artifact",
                               kReusableIdentity}));

TEST(RealBundlesRefused, AnInvalidSignature) {
  std::string bundle = test_file("data/sigstoreBundle-invalid-signature.json");
  std::string artifact = "hello, world!";
  auto r = verify_bundle(public_good(), bundle, bytes(artifact), Policy{"brian@dehamer.com", "https://github.com/login/oauth"});
  // The policy is never reached: the signature check refuses the bundle first.
  ASSERT_FALSE(r.has_value());
  // The tampered signature is no longer the one the log recorded.
  EXPECT_EQ(r.error(), "the log entry records a signature other than the bundle's");
}

TEST(RealBundlesRefused, OneFromGithubsOwnInstance) {
  std::string line = test_file("data/github_provenance_demo-0.0.12-py3-none-any-bundle.jsonl");
  // The file holds one bundle per line and only the first is kept; without a newline, find returns
  // npos and substr keeps the whole text.
  line = line.substr(0, line.find('\n'));
  std::string artifact = test_file("data/github_provenance_demo-0.0.12-py3-none-any.whl");
  auto r = verify_bundle(public_good(), line, bytes(artifact),
                         Policy{"https://github.com/malancas/attest-demo/.github/workflows/shared.yml@refs/heads/main",
                                std::string(kGithubIssuer)});
  ASSERT_FALSE(r.has_value());
  // The bundle is refused for having no log entry before any identity or issuer check.
  EXPECT_EQ(r.error(), "the bundle must carry exactly one transparency-log entry, found 0");
}

}  // namespace
}  // namespace zz::sigstore
