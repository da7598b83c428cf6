/*
 * Checks the signed content of a parsed Bundle against the signing key and the artifact. For DSSE
 * content, verify_dsse_signature checks the signature over pae's encoding and
 * bind_statement_to_artifact ties the in-toto statement's subjects to the artifact's hash; for
 * message-signature content, verify_message_signature compares the artifact's digest with the
 * bundle's before checking the signature.
 */
#include "platform/sigstore/content.hpp"

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/json_fields.hpp"
#include "platform/sigstore/signature.hpp"

namespace zz::sigstore {
namespace {

constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Any other name gives null, which verify_message_signature refuses.
const EVP_MD* digest_named(std::string_view algorithm) {
  if (algorithm == "SHA2_256") return EVP_sha256();
  if (algorithm == "SHA2_384") return EVP_sha384();
  if (algorithm == "SHA2_512") return EVP_sha512();
  return nullptr;
}

// n receives the digest's length, so the result is 32 bytes for SHA-256 and 64 for SHA-512.
std::string digest_with(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// Lengths are decimal byte counts: type application/vnd.in-toto+json (28 bytes) with payload {}
// gives DSSEv1 28 application/vnd.in-toto+json 2 {}.
std::string pae(std::string_view payload_type, std::string_view payload) {
  return codec::cat("DSSEv1 ", static_cast<std::uint64_t>(payload_type.size()), " ", payload_type, " ",
                    static_cast<std::uint64_t>(payload.size()), " ", payload);
}

Result<void> verify_dsse_signature(EVP_PKEY* leaf_key, const Bundle& bundle) {
  ZZ_CHECK(signing_digest(leaf_key));
  if (!verify_signature(leaf_key, pae(bundle.payload_type, bundle.payload), bundle.signature))
    return unexpected(std::string("the DSSE signature does not verify with the signing certificate's key"));
  return {};
}

Result<void> bind_statement_to_artifact(const Bundle& bundle, std::span<const unsigned char> artifact) {
  if (bundle.payload_type != kInTotoPayloadType)
    return unexpected(codec::cat("unsupported DSSE payload type ", bundle.payload_type,
                                 ": cannot bind artifact to attestation"));
  auto statement = parse_json(bundle.payload, "the in-toto statement");
  if (!statement) return unexpected(std::move(statement).error());
  const Json* subjects = ZZ_TRY(array_member(*statement, "statement", "subject"));
  if (subjects->empty()) return unexpected(std::string("the in-toto statement has no subject"));
  std::string sha256_hex = codec::hex_encode(sha256(as_text(artifact)));
  std::string sha512_hex;
  bool matched = false;
  for (const Json& subject : *subjects) {
    const Json* digests = ZZ_TRY(object_member(subject, "statement.subject[]", "digest"));
    bool usable = false;
    // A hex digest must have twice its byte length in characters, 64 for sha256 and 128 for
    // sha512; a malformed one refuses the statement even if another subject already matched.
    for (auto [name, size] : {std::pair<std::string_view, std::size_t>{"sha256", 64}, {"sha512", 128}}) {
      if (!has_member(*digests, name)) continue;
      std::string value = ZZ_TRY(string_member(*digests, "statement.subject[].digest", name));
      auto bytes = codec::hex_decode(value);
      if (value.size() != size || !bytes)
        return unexpected(codec::cat("the in-toto statement's ", name, " digest ", codec::quote(value), " is malformed"));
      usable = true;
      // Both sides of the comparison are in the form codec::hex_encode produces, not the
      // statement's own text.
      std::string lower = codec::hex_encode(*bytes);
      if (name == "sha256") {
        matched = matched || lower == sha256_hex;
      } else {
        // The artifact's SHA-512 is computed only when a subject first needs it, and only once.
        if (sha512_hex.empty()) sha512_hex = codec::hex_encode(sha512(as_text(artifact)));
        matched = matched || lower == sha512_hex;
      }
    }
    if (!usable) return unexpected(std::string("an in-toto subject carries neither a sha256 nor a sha512 digest"));
  }
  // One matching digest in any subject suffices, but every subject must carry a usable digest.
  if (!matched) return unexpected(std::string("artifact hash does not match any subject in attestation"));
  return {};
}

Result<void> verify_message_signature(EVP_PKEY* leaf_key, const Bundle& bundle, std::span<const unsigned char> artifact) {
  const EVP_MD* md = digest_named(bundle.digest_algorithm);
  if (md == nullptr) return unexpected(codec::cat("unsupported message digest algorithm ", bundle.digest_algorithm));
  // The digest must match before any signature check, which lets the prehashed check below use
  // bundle.digest as the artifact's digest.
  if (digest_with(md, as_text(artifact)) != bundle.digest)
    return unexpected(std::string("artifact hash does not match the message signature's digest"));
  const EVP_MD* key_md = ZZ_TRY(signing_digest(leaf_key));
  // Ed25519 signs the artifact itself; ECDSA signs its digest.
  bool ok = key_md == nullptr ? verify_signature(leaf_key, as_text(artifact), bundle.signature)
                              : verify_prehashed(leaf_key, md, bundle.digest, bundle.signature);
  if (!ok) return unexpected(std::string("the message signature does not verify with the signing certificate's key"));
  return {};
}

}  // namespace zz::sigstore
