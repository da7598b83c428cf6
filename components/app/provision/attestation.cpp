/*
 * Builds the identity a release's attestation must carry and checks one Sigstore bundle against
 * it. The verifier proves the signature and matches the certificate identity and issuer. The code
 * here then requires the signed content to be a JSON object whose predicateType equals the
 * policy's. Every failure comes back as text rather than as an exception.
 */
#include "components/app/provision/attestation.hpp"

#include <nlohmann/json.hpp>

#include "components/core/prelude/release_port.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {

AttestationPolicy attestation_policy(std::string_view tag) {
  // The tag is part of the identity string handed to the verifier, so the workflow identity is
  // pinned to refs/tags/{tag}.
  return {codec::cat(kGithubWebBase, "/", RELEASE_REPOSITORY, "/.github/workflows/release.yml@refs/tags/", tag),
          std::string(kActionsIssuer), std::string(kSlsaProvenanceV1)};
}

Expected<void, std::string> verify_attestation_bundle(const sigstore::TrustMaterial& trust, std::string_view bundle,
                                                      std::span<const unsigned char> artifact,
                                                      const AttestationPolicy& policy) {
  // Parsing the bundle is the verifier's first step: it refuses with "the bundle doesn't parse: {}".
  auto verified = sigstore::verify_bundle(trust, bundle, artifact, {policy.identity, policy.issuer});
  if (!verified) return unexpected(std::move(verified).error());
  // A message-signature bundle has no in-toto statement to read, so it is refused even though its
  // signature verified.
  if (verified->kind == sigstore::ContentKind::message_signature) {
    return unexpected(std::string("the bundle signs a message, not an in-toto attestation"));
  }
  nlohmann::json statement;
  // nlohmann::json::parse throws on malformed text; the exception is caught and becomes the error
  // text.
  try {
    statement = nlohmann::json::parse(verified->payload);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(codec::cat("the attested statement doesn't parse: ", e.what()));
  }
  if (!statement.is_object()) {
    return unexpected(std::string("the attested statement doesn't parse: the statement is not a JSON object"));
  }
  auto found = statement.find("predicateType");
  if (found == statement.end() || !found->is_string()) {
    return unexpected(std::string("the attested statement doesn't parse: it has no `predicateType` string"));
  }
  const auto& predicate = found->get_ref<const std::string&>();
  // An exact string comparison, so any other predicate type string is refused.
  if (predicate != policy.predicate_type) {
    return unexpected(codec::cat("predicate type mismatch: expected ", policy.predicate_type, ", got ", predicate));
  }
  return {};
}

}  // namespace zz::provision
