/*
 * Checks the single SCT embedded in a signing certificate. verify_embedded_sct finds the SCT's log
 * among the trusted root's CT logs and checks the log's validity window and key type. It then
 * rebuilds the RFC 6962 precertificate signed data from a copy of the leaf with its SCT extension
 * removed, plus the issuer's key hash. Finally it verifies the log's signature over that data.
 */
#include "platform/sigstore/sct.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/certificate.hpp"
#include "platform/sigstore/signature.hpp"

namespace zz::sigstore {
namespace {

void put_be(std::string& out, std::uint64_t v, int bytes) {
  // Appends the low `bytes` bytes of v, most significant first. For example, v = 0x0102 with bytes
  // = 3 appends 00 01 02.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The precertificate's TBSCertificate: the leaf's, without the SCT list the log's answer became.
Result<std::string> precertificate_tbs(X509* leaf) {
  // Works on a copy so that the caller's leaf keeps its extension.
  X509Ptr copy(X509_dup(leaf));
  if (!copy) return unexpected(openssl_error("could not copy the signing certificate"));
  int at = X509_get_ext_by_NID(copy.get(), NID_ct_precert_scts, -1);
  // The log signed the TBS before the SCT list existed, so the list is removed to restore what was
  // signed.
  X509_EXTENSION_free(X509_delete_ext(copy.get(), at));
  unsigned char* der = nullptr;
  // i2d_re_X509_tbs forces a fresh encoding, which reflects the deleted extension.
  int n = i2d_re_X509_tbs(copy.get(), &der);
  if (n <= 0) return unexpected(openssl_error("could not encode the precertificate"));
  std::string tbs(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return tbs;
}

std::string issuer_key_hash(X509* issuer) {
  unsigned char* der = nullptr;
  // The issuer_key_hash of RFC 6962: SHA-256 of the issuer's DER SubjectPublicKeyInfo. Gives an
  // empty text when encoding fails.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issuer), &der);
  if (n <= 0) return {};
  std::string hash = sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return hash;
}

}  // namespace

Result<void> verify_embedded_sct(const TrustedRoots& roots, X509* leaf, X509* issuer) {
  // OpenSSL's CT module parses the list; its validation needs a CTLOG_STORE, which OpenSSL fills
  // only from files, so the signed data is built here from the trusted root's keys instead.
  SctListPtr scts(static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf, NID_ct_precert_scts, nullptr, nullptr)));
  // Parsing an absent or malformed extension can queue errors. They are cleared so that later
  // error texts are not taken from them.
  ERR_clear_error();
  int count = scts ? sk_SCT_num(scts.get()) : 0;
  if (count != 1)
    return unexpected(codec::cat("the signing certificate must carry exactly one embedded SCT, found ", count));
  SCT* sct = sk_SCT_value(scts.get(), 0);
  if (SCT_get_version(sct) != SCT_VERSION_V1) return unexpected(std::string("unsupported SCT version"));

  unsigned char* id = nullptr;
  std::size_t id_len = SCT_get0_log_id(sct, &id);
  std::string log_id(reinterpret_cast<char*>(id), id_len);
  const TrustedLog* log = nullptr;
  for (const auto& l : roots.ctlogs)
    if (l.log_id == log_id) log = &l;
  if (log == nullptr)
    return unexpected(codec::cat("the SCT's log ", codec::base64_encode(log_id),
                                 " is not a certificate-transparency log of the trusted root"));
  // The SCT timestamp counts milliseconds, while the log's validity window is checked in seconds.
  std::time_t when = static_cast<std::time_t>(SCT_get_timestamp(sct) / 1000);
  if (!log->valid.contains(when))
    return unexpected(codec::cat("the certificate-transparency log ", log->base_url, " was not valid at ", format_time(when)));
  ZZ_CHECK(check_key_details(log->key.get(), log->key_details));

  std::string tbs = ZZ_TRY(precertificate_tbs(leaf));
  unsigned char* ext = nullptr;
  std::size_t ext_len = SCT_get0_extensions(sct, &ext);
  // The digitally-signed data for a precert entry: version, signature type, 8-byte timestamp,
  // entry type and issuer key hash. Then come a 24-bit TBS length and the TBS, and a 16-bit
  // extensions length and the extensions.
  std::string signed_data;
  put_be(signed_data, 0, 1);  // v1
  put_be(signed_data, 0, 1);  // certificate_timestamp
  put_be(signed_data, SCT_get_timestamp(sct), 8);
  put_be(signed_data, 1, 2);  // precert_entry
  signed_data += issuer_key_hash(issuer);
  put_be(signed_data, tbs.size(), 3);
  signed_data += tbs;
  put_be(signed_data, ext_len, 2);
  signed_data.append(reinterpret_cast<char*>(ext), ext_len);

  unsigned char* sig = nullptr;
  std::size_t sig_len = SCT_get0_signature(sct, &sig);
  if (!verify_signature(log->key.get(), signed_data, std::string_view(reinterpret_cast<char*>(sig), sig_len)))
    return unexpected(codec::cat("the SCT's signature by ", log->base_url, " does not verify"));
  return {};
}

}  // namespace zz::sigstore
