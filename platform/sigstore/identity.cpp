/*
 * Reads the signer's identity from the signing certificate and compares it with a Policy. The
 * identity is the certificate's single subject alternative name, which must be a URI. The issuer
 * comes from either of two extensions, one DER-wrapped and one raw, and when both are present they
 * must agree. Matching against the policy is exact string equality.
 */
#include "platform/sigstore/identity.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <optional>

#include "platform/codec/text.hpp"

namespace zz::sigstore {
namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslDeleter<GENERAL_NAMES_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OsslDeleter<ASN1_STRING_free>>;

constexpr const char* kIssuerV2 = "1.3.6.1.4.1.57264.1.8";  // DER UTF8String
constexpr const char* kIssuerV1 = "1.3.6.1.4.1.57264.1.1";  // the raw text, not DER-wrapped

// The value of the one extension with `oid`; nullopt when absent, an error when present twice.
Result<std::optional<std::string>> extension_value(X509* leaf, const char* oid) {
  // The 1 makes OpenSSL accept only the dotted numeric form, not a name.
  Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  if (!obj) return unexpected(openssl_error("bad object identifier"));
  int at = X509_get_ext_by_OBJ(leaf, obj.get(), -1);
  if (at < 0) return std::optional<std::string>();
  // Searching again past the first match finds a second copy; a certificate with two is refused
  // rather than one picked.
  if (X509_get_ext_by_OBJ(leaf, obj.get(), at) >= 0)
    return unexpected(codec::cat("the signing certificate carries the extension ", oid, " twice"));
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(leaf, at));
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)));
}

Result<std::optional<std::string>> issuer_v2(X509* leaf) {
  auto der = ZZ_TRY(extension_value(leaf, kIssuerV2));
  if (!der) return der;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  Asn1StringPtr text(d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(der->size())));
  ERR_clear_error();
  // The UTF8String must fill the whole extension value: trailing bytes after it are refused like a
  // failed decode. The error queue was cleared above, so a failed decode leaves nothing behind in
  // OpenSSL.
  if (!text || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return unexpected(codec::cat("the signing certificate's issuer extension ", kIssuerV2, " is not a UTF8String"));
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text.get())), ASN1_STRING_length(text.get())));
}

Result<std::string> san_uri(X509* leaf) {
  int critical = 0;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  ERR_clear_error();
  // A certificate without the extension counts as zero names and is refused with found 0.
  int count = names ? sk_GENERAL_NAME_num(names.get()) : 0;
  if (count != 1)
    return unexpected(codec::cat("the signing certificate must name exactly one subject alternative name, found ", count));
  GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  if (name->type != GEN_URI) return unexpected(std::string("the signing certificate's subject alternative name is not a URI"));
  ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
}

}  // namespace

Result<CertificateIdentity> certificate_identity(X509* leaf) {
  CertificateIdentity id;
  id.identity = ZZ_TRY(san_uri(leaf));
  auto v2 = ZZ_TRY(issuer_v2(leaf));
  auto v1 = ZZ_TRY(extension_value(leaf, kIssuerV1));
  if (v2 && v1 && *v2 != *v1)
    return unexpected(codec::cat("the signing certificate names two issuers, ", *v2, " and ", *v1));
  if (!v2 && !v1) return unexpected(std::string("the signing certificate names no OIDC issuer"));
  // When both are present they are equal by now, so the choice matters only when one is absent.
  id.issuer = v2 ? *v2 : *v1;
  return id;
}

Result<void> check_identity(X509* leaf, const Policy& policy) {
  CertificateIdentity id = ZZ_TRY(certificate_identity(leaf));
  // Both comparisons are exact: no prefix, pattern or case folding.
  if (id.identity != policy.identity)
    return unexpected(codec::cat("identity mismatch: expected ", policy.identity, ", got ", id.identity));
  if (id.issuer != policy.issuer)
    return unexpected(codec::cat("issuer mismatch: expected ", policy.issuer, ", got ", id.issuer));
  return {};
}

}  // namespace zz::sigstore
