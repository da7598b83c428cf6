// Signature checks with the key types Sigstore uses: ECDSA over P-256, P-384 and P-521 with the
// matching SHA-2, and Ed25519. Any other key is refused rather than guessed at.
#pragma once

#include <string>
#include <string_view>

#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

// The digest a key signs with: SHA-256 for P-256, SHA-384 for P-384, SHA-512 for P-521; nullptr for
// Ed25519, which signs the message itself. Refuses other keys with "unsupported key type {}".
Result<const EVP_MD*> signing_digest(EVP_PKEY* key);

// The key is what the trusted root's key details say it is ("PKIX_ECDSA_P256_SHA_256", ...).
Result<void> check_key_details(EVP_PKEY* key, std::string_view key_details);

// `signature` (DER for ECDSA) over `message` by `key`.
bool verify_signature(EVP_PKEY* key, std::string_view message, std::string_view signature);

// `signature` over a message known only by its digest (`md` made it); ECDSA keys only.
bool verify_prehashed(EVP_PKEY* key, const EVP_MD* md, std::string_view digest, std::string_view signature);

}  // namespace zz::sigstore
