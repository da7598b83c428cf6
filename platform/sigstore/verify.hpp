// Verifies a Sigstore bundle (versions 0.1 to 0.3) against a trusted root: the signing time, the
// certificate chain and its SCT, the transparency-log entry, the signature over the content, the
// artifact's digest and, last, the certificate's identity and issuer. Knows nothing of what is signed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/expected.hpp"

namespace zz::sigstore {

// A refusal is a text: what was wrong, for a person.
template <class T>
using Result = Expected<T, std::string>;

// The keys and certificates of a trusted root, by log ID where logs are concerned. Cheap to copy.
struct TrustedRoots;  // defined in platform/sigstore/trusted_root.hpp
struct TrustMaterial {
  std::shared_ptr<const TrustedRoots> roots;
};

// Builds the trust material from a trusted-root JSON document
// ("application/vnd.dev.sigstore.trustedroot+json;version=0.1"). Fails when the document doesn't
// parse, a log ID occurs twice, or an authority has an empty certificate chain.
Result<TrustMaterial> load_trusted_root(std::string_view trusted_root_json);

// The copy of Sigstore's public-good trusted root compiled into the program.
std::string_view embedded_public_good_root();

// What the signing certificate must say: its one URI SAN and its OIDC issuer, compared exactly.
struct Policy {
  std::string identity;
  std::string issuer;
};

enum class ContentKind { dsse, message_signature };

struct VerifiedBundle {
  ContentKind kind = ContentKind::dsse;
  std::string payload_type;  // the DSSE payload type; empty for a message signature
  std::string payload;       // the DSSE payload bytes; empty for a message signature
};

// Refuses unless every check holds. A bundle that cannot be read as a bundle of its version is
// refused with "the bundle doesn't parse: {reason}" (for instance "DSSE envelope must contain exactly
// one signature, found 2"); every other refusal is the failed check's own text, such as
// "artifact hash does not match any subject in attestation" or
// "identity mismatch: expected {}, got {}". Identity and issuer are checked last.
Result<VerifiedBundle> verify_bundle(const TrustMaterial& trust, std::string_view bundle_json,
                                     std::span<const unsigned char> artifact, const Policy& policy);

}  // namespace zz::sigstore
