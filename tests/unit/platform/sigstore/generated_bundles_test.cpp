// Bundles made by generated/make_fixtures.py against a test root of its own: the good ones verify,
// and each of the others meets the refusal of the one fault it was made with.
#include <gtest/gtest.h>

#include "platform/sigstore/verify.hpp"
#include "support.hpp"

namespace zz::sigstore {
namespace {

using test::bytes;
using test::test_file;

// Every fixture was signed for this identity and issuer; the exact-comparison test derives its
// mismatching policies from it.
const Policy kPolicy{"https://github.com/example/project/.github/workflows/release.yml@refs/tags/v1.2.3",
                     "https://token.actions.githubusercontent.com"};

// Loads the named root from the generated directory on every call and verifies the bundle and
// artifact under kPolicy; a root that fails to load comes back as an error naming that root, which
// matches no expected refusal and so fails the test visibly.
Result<VerifiedBundle> verify(std::string_view bundle, std::string_view root_name = "root.json",
                              std::string artifact = test_file("generated/artifact.txt")) {
  auto trust = load_trusted_root(test_file("generated/" + std::string(root_name)));
  if (!trust) return unexpected("the test root " + std::string(root_name) + ": " + trust.error());
  return verify_bundle(*trust, test_file("generated/" + std::string(bundle)), bytes(artifact), kPolicy);
}

// A bundle expected to verify and the content kind it must report.
struct Good {
  const char* bundle;
  ContentKind kind;
};

// DSSE bundles must carry an in-toto payload naming SLSA provenance v1 as its predicate type;
// message-signature bundles must carry no payload at all.
TEST(GeneratedBundles, GoodOnesVerify) {
  const Good cases[] = {
      {"good-v0.3-intoto.json", ContentKind::dsse},
      {"good-v0.3-alt-media-dsse.json", ContentKind::dsse},
      {"good-v0.2-dsse.json", ContentKind::dsse},
      {"good-v0.1-promise-only.json", ContentKind::dsse},
      {"good-rekor-v2-tsa-only.json", ContentKind::dsse},
      {"good-tsa-and-promise.json", ContentKind::dsse},
      {"good-legacy-issuer-only.json", ContentKind::dsse},
      {"good-p384-leaf.json", ContentKind::dsse},
      {"good-sha512-subject.json", ContentKind::dsse},
      {"good-message-hashedrekord.json", ContentKind::message_signature},
      {"good-message-rekor-v2.json", ContentKind::message_signature},
  };
  for (const auto& c : cases) {
    auto r = verify(c.bundle);
    // ASSERT stops at the first failure, since r->kind would not exist on an error.
    ASSERT_TRUE(r.has_value()) << c.bundle << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.bundle;
    if (c.kind == ContentKind::dsse) {
      EXPECT_EQ(r->payload_type, "application/vnd.in-toto+json") << c.bundle;
      EXPECT_NE(r->payload.find("\"predicateType\":\"https://slsa.dev/provenance/v1\""), std::string::npos) << c.bundle;
    } else {
      EXPECT_TRUE(r->payload.empty()) << c.bundle;
    }
  }
}

// A fixture pairing: bundle, trusted root to verify it under, and the expected refusal.
struct Refusal {
  const char* bundle;
  const char* root;
  // The refusal text, whole; texts that name a generated time or log ID are compared up to there.
  const char* text;
  // Defaults to false so whole-text cases can omit it.
  bool prefix = false;
};

// Good bundles appear under altered roots so that the refusal comes from the trust material alone,
// not from the bundle.
TEST(GeneratedBundles, EachFaultMeetsItsOwnRefusal) {
  const Refusal cases[] = {
      // The bundle's form.
      {"bad-not-json.json", "root.json", "the bundle doesn't parse: the bundle is not JSON"},
      {"bad-media-type.json", "root.json",
       "the bundle doesn't parse: unsupported bundle media type \"application/vnd.dev.sigstore.bundle+json;version=0.4\""},
      {"bad-two-dsse-signatures.json", "root.json",
       "the bundle doesn't parse: DSSE envelope must contain exactly one signature, found 2"},
      {"bad-missing-kind-version.json", "root.json",
       "the bundle doesn't parse: missing field verificationMaterial.tlogEntries[0].kindVersion"},
      {"bad-no-content.json", "root.json",
       "the bundle doesn't parse: the bundle must carry either dsseEnvelope or messageSignature"},
      {"bad-public-key-only.json", "root.json", "the bundle carries no signing certificate"},
      {"bad-v0.3-with-chain.json", "root.json", "a version 0.3 bundle carries its signing certificate in certificate only"},
      {"bad-v0.1-with-certificate.json", "root.json",
       "a version 0.1 bundle carries its signing certificate in x509CertificateChain only"},
      {"bad-certificate-not-der.json", "root.json", "the bundle's signing certificate is not a DER certificate"},
      // The signing time.
      {"bad-timestamp-other-imprint.json", "root.json", "the RFC 3161 timestamp of ", true},
      {"bad-timestamp-untrusted-tsa.json", "root.json", "the RFC 3161 timestamp of ", true},
      {"good-rekor-v2-tsa-only.json", "root-tsa-later.json", "no timestamp authority of the trusted root was valid at ", true},
      {"bad-rekor-v2-no-timestamp.json", "root.json",
       "the log entry has no integrated time, so the bundle needs an RFC 3161 timestamp"},
      {"bad-no-promise-no-timestamp.json", "root.json",
       "the log entry's integrated time carries no inclusion promise, and the bundle no RFC 3161 timestamp"},
      {"bad-promise-does-not-verify.json", "root.json",
       "the log entry's inclusion promise (SET) by https://rekor.test does not verify"},
      {"good-v0.3-intoto.json", "root-rekor-later.json", "the transparency log https://rekor.test was not valid at ", true},
      // The signing certificate.
      {"bad-untrusted-ca.json", "root.json", "the signing certificate does not chain to a trusted certificate authority at ",
       true},
      {"bad-leaf-expired.json", "root.json", "the signing certificate does not chain to a trusted certificate authority at ",
       true},
      {"good-v0.3-intoto.json", "root-ca-expired.json", "no certificate authority of the trusted root was valid at ", true},
      {"bad-no-code-signing.json", "root.json",
       "the signing certificate is not for code signing (no codeSigning extended key usage)"},
      {"bad-no-sct.json", "root.json", "the signing certificate must carry exactly one embedded SCT, found 0"},
      {"bad-two-scts.json", "root.json", "the signing certificate must carry exactly one embedded SCT, found 2"},
      {"bad-sct-unknown-log.json", "root.json", "the SCT's log ", true},
      {"good-v0.3-intoto.json", "root-ctlog-expired.json", "the certificate-transparency log https://ct.test was not valid at ",
       true},
      {"bad-sct-signature.json", "root.json", "the SCT's signature by https://ct.test does not verify"},
      // The log entry.
      {"bad-two-log-entries.json", "root.json", "the bundle must carry exactly one transparency-log entry, found 2"},
      {"bad-unknown-log.json", "root.json", "the log entry's log ", true},
      {"good-v0.3-intoto.json", "root-unknown-key-details.json", "unsupported key type PKIX_UNKNOWN_KEY"},
      {"good-v0.3-intoto.json", "root-unknown-hash.json", "unsupported log hash algorithm SHA3_256"},
      {"bad-unknown-kind.json", "root.json", "unsupported log entry kind rekord 0.0.1"},
      {"bad-kind-for-other-content.json", "root.json", "a hashedrekord 0.0.1 log entry cannot record a DSSE envelope"},
      {"bad-v0.3-no-inclusion-proof.json", "root.json", "a version 0.3 bundle's log entry needs an inclusion proof"},
      {"bad-v0.1-no-promise.json", "root.json", "a version 0.1 bundle's log entry needs an inclusion promise"},
      {"bad-inclusion-proof.json", "root.json", "the inclusion proof does not lead to its root hash"},
      {"bad-checkpoint-signature.json", "root.json", "the checkpoint's signature by the log https://rekor.test does not verify"},
      {"bad-rekor-v2-checkpoint-signature.json", "root.json",
       "the checkpoint's signature by the log https://log2025.rekor.test does not verify"},
      {"bad-checkpoint-other-root.json", "root.json", "the checkpoint is not for the inclusion proof's tree"},
      {"bad-body-other-payload.json", "root.json", "the log entry records a payload other than the bundle's"},
      {"bad-body-other-certificate.json", "root.json", "the log entry records a certificate other than the bundle's"},
      {"bad-body-v2-other-certificate.json", "root.json", "the log entry records a certificate other than the bundle's"},
      {"bad-body-other-message-digest.json", "root.json", "the log entry records a message digest other than the bundle's"},
      // The signature and the artifact.
      {"bad-dsse-signature.json", "root.json", "the DSSE signature does not verify with the signing certificate's key"},
      {"bad-rsa-leaf.json", "root.json", "unsupported key type RSA"},
      {"bad-payload-type.json", "root.json", "unsupported DSSE payload type text/plain: cannot bind artifact to attestation"},
      {"bad-no-subject.json", "root.json", "the in-toto statement has no subject"},
      {"bad-subject-digest-length.json", "root.json", "the in-toto statement's sha256 digest \"abcd\" is malformed"},
      {"bad-subject-digest.json", "root.json", "artifact hash does not match any subject in attestation"},
      // Identity and issuer.
      {"bad-two-sans.json", "root.json", "the signing certificate must name exactly one subject alternative name, found 2"},
      {"bad-email-san.json", "root.json", "the signing certificate's subject alternative name is not a URI"},
      {"bad-issuers-disagree.json", "root.json",
       "the signing certificate names two issuers, https://token.actions.githubusercontent.com and "
       "https://accounts.example.test"},
      {"bad-no-issuer.json", "root.json", "the signing certificate names no OIDC issuer"},
      {"bad-issuer-not-utf8string.json", "root.json",
       "the signing certificate's issuer extension 1.3.6.1.4.1.57264.1.8 is not a UTF8String"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.bundle, c.root);
    // A fault fixture that verifies is a hard failure for the whole list.
    ASSERT_FALSE(r.has_value()) << c.bundle << " under " << c.root;
    if (c.prefix)
      EXPECT_EQ(r.error().substr(0, std::string_view(c.text).size()), c.text) << c.bundle << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.text) << c.bundle << " under " << c.root;
  }
}

// Pins the endings of refusals that the table above compares only up to the generated time or log
// ID, so the underlying cause reported by the certificate checks stays fixed too.
TEST(GeneratedBundles, TimestampRefusalsSayWhy) {
  auto imprint = verify("bad-timestamp-other-imprint.json");
  ASSERT_FALSE(imprint.has_value());
  EXPECT_TRUE(imprint.error().ends_with(" does not verify against a trusted timestamp authority: message imprint mismatch"))
      << imprint.error();
  auto untrusted = verify("bad-timestamp-untrusted-tsa.json");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().ends_with(" does not verify against a trusted timestamp authority: certificate verify error"))
      << untrusted.error();
  auto expired = verify("bad-leaf-expired.json");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().ends_with(": certificate has expired")) << expired.error();
}

// A literal string replaces the artifact, so the refusal comes at the digest comparison, after
// every signature and log check has passed.
TEST(GeneratedBundles, AMessageSignatureOverOtherBytesIsRefused) {
  auto r = verify("good-message-hashedrekord.json", "root.json", "other bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "artifact hash does not match the message signature's digest");
}

// The identity differs only in the tag and the issuer only by a trailing slash; both are refused,
// so neither string is normalised, and each error reports the policy's value first and the
// certificate's second.
TEST(GeneratedBundles, IdentityAndIssuerAreComparedExactly) {
  auto trust = load_trusted_root(test_file("generated/root.json"));
  ASSERT_TRUE(trust.has_value()) << trust.error();
  std::string bundle = test_file("generated/good-v0.3-intoto.json");
  std::string artifact = test_file("generated/artifact.txt");
  Policy other_tag{"https://github.com/example/project/.github/workflows/release.yml@refs/tags/v1.2.4", kPolicy.issuer};
  auto r = verify_bundle(*trust, bundle, bytes(artifact), other_tag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "identity mismatch: expected " + other_tag.identity + ", got " + kPolicy.identity);
  Policy other_issuer{kPolicy.identity, kPolicy.issuer + "/"};
  r = verify_bundle(*trust, bundle, bytes(artifact), other_issuer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "issuer mismatch: expected " + other_issuer.issuer + ", got " + kPolicy.issuer);
}

// A default-constructed TrustMaterial is refused with a fixed text before the good bundle can be
// judged on its merits.
TEST(GeneratedBundles, NoTrustMaterialIsARefusal) {
  std::string artifact = test_file("generated/artifact.txt");
  auto r = verify_bundle(TrustMaterial{}, test_file("generated/good-v0.3-intoto.json"), bytes(artifact), kPolicy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no trust material");
}

}  // namespace
}  // namespace zz::sigstore
