/*
 * Maps a key to the digest it signs with and checks signatures through OpenSSL's EVP layer. When
 * signing_digest refuses a key, verify_signature reports plain false instead of an error.
 * describe_key produces the texts that check_key_details compares against the trusted root's key
 * details.
 */
#include "platform/sigstore/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include "platform/codec/text.hpp"

namespace zz::sigstore {
namespace {

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX_free>>;

std::string curve_name(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  // Reads the group's short name, such as prime256v1, into a 64-byte buffer. Gives an empty text
  // when the key has no readable group.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

std::string describe_key(EVP_PKEY* key) {
  std::string type = EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown";
  std::string curve = EVP_PKEY_is_a(key, "EC") ? curve_name(key) : std::string();
  // Gives texts such as "EC prime256v1" or "ED25519".
  return curve.empty() ? type : codec::cat(type, " ", curve);
}

}  // namespace

Result<const EVP_MD*> signing_digest(EVP_PKEY* key) {
  // A null digest makes EVP_DigestVerifyInit run Ed25519 in one-shot mode over the whole message.
  if (EVP_PKEY_is_a(key, "ED25519")) return static_cast<const EVP_MD*>(nullptr);
  if (EVP_PKEY_is_a(key, "EC")) {
    std::string curve = curve_name(key);
    // Both the OpenSSL and the NIST spelling of each curve are accepted.
    if (curve == "prime256v1" || curve == "P-256") return EVP_sha256();
    if (curve == "secp384r1" || curve == "P-384") return EVP_sha384();
    if (curve == "secp521r1" || curve == "P-521") return EVP_sha512();
  }
  return unexpected(codec::cat("unsupported key type ", describe_key(key)));
}

Result<void> check_key_details(EVP_PKEY* key, std::string_view key_details) {
  std::string_view expected;
  if (key_details == "PKIX_ECDSA_P256_SHA_256") expected = "EC prime256v1";
  else if (key_details == "PKIX_ECDSA_P384_SHA_384") expected = "EC secp384r1";
  else if (key_details == "PKIX_ECDSA_P521_SHA_512") expected = "EC secp521r1";
  else if (key_details == "PKIX_ED25519") expected = "ED25519";
  else return unexpected(codec::cat("unsupported key type ", key_details));
  std::string actual = describe_key(key);
  // An exact text match against describe_key, so the key's type and curve must both agree with
  // `key_details`.
  if (actual != expected) return unexpected(codec::cat("a key described as ", key_details, " is ", actual));
  return {};
}

bool verify_signature(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  auto md = signing_digest(key);
  if (!md) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, *md, nullptr, key) != 1) return false;
  bool ok = EVP_DigestVerify(ctx.get(), bytes_of(signature).data(), signature.size(), bytes_of(message).data(),
                             message.size()) == 1;
  // A failed check queues OpenSSL errors. Clearing them means a plain false leaves nothing stale
  // for later error texts.
  ERR_clear_error();
  return ok;
}

bool verify_prehashed(EVP_PKEY* key, const EVP_MD* md, std::string_view digest, std::string_view signature) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The digest is not hashed again. Setting `md` tells the verifier which digest the signature was
  // made over.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
  bool ok = EVP_PKEY_verify(ctx.get(), bytes_of(signature).data(), signature.size(), bytes_of(digest).data(),
                            digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace zz::sigstore
