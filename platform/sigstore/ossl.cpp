/*
 * Thin OpenSSL helpers: DER and PEM parsing into owning handles, DER encoding, ASN.1 time
 * conversion, SHA-2 digests, and reading or clearing the thread's error queue.
 */
#include "platform/sigstore/ossl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace zz::sigstore {

X509Ptr parse_certificate_der(std::string_view der) {
  const unsigned char* p = bytes_of(der).data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p past what it parsed. Leftover bytes mean the input was not exactly one object,
  // so the parsed result is dropped.
  if (cert && p != bytes_of(der).data() + der.size()) cert.reset();
  return cert;
}

PkeyPtr parse_public_key_der(std::string_view der) {
  const unsigned char* p = bytes_of(der).data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (key && p != bytes_of(der).data() + der.size()) key.reset();
  return key;
}

X509Ptr parse_certificate_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr share(X509* cert) {
  // The added reference balances the free that the returned handle will perform, so the caller's
  // own pointer stays valid.
  X509_up_ref(cert);
  return X509Ptr(cert);
}

std::string certificate_der(X509* cert) {
  // Two passes. A null output asks only for the length, then the second call writes into the
  // buffer and advances p, a copy of the buffer pointer.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

std::optional<std::time_t> asn1_time_to_unix(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down fields as UTC.
  return timegm(&tm);
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes_of(data).data(), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(bytes_of(data).data(), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

ErrorQueueGuard::~ErrorQueueGuard() { ERR_clear_error(); }

std::string openssl_error(std::string_view fallback) {
  // The last queued error is the most recent one. The whole queue is then emptied so its entries
  // cannot surface in later reports.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace zz::sigstore
