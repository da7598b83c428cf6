// What a release's Sigstore attestation must prove, and the checks made around the bundle verifier:
// the content must be an in-toto statement of SLSA provenance, signed by the release workflow.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/expected.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::provision {

inline constexpr std::string_view kActionsIssuer = "https://token.actions.githubusercontent.com";
inline constexpr std::string_view kSlsaProvenanceV1 = "https://slsa.dev/provenance/v1";

struct AttestationPolicy {
  std::string identity;
  std::string issuer;
  std::string predicate_type;
};

// The release workflow of the release repository, run for `tag`.
AttestationPolicy attestation_policy(std::string_view tag);

// Success, or the text saying why this one bundle proves nothing about `artifact`.
Expected<void, std::string> verify_attestation_bundle(const sigstore::TrustMaterial& trust, std::string_view bundle,
                                                      std::span<const unsigned char> artifact,
                                                      const AttestationPolicy& policy);

}  // namespace zz::provision
