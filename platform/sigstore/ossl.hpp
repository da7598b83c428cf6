// Owning handles for the OpenSSL objects the verifier holds, and the few conversions it repeats.
#pragma once

#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zz::sigstore {

template <auto Free>
struct OsslDeleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using TsRespPtr = std::unique_ptr<TS_RESP, OsslDeleter<TS_RESP_free>>;
using TsVerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, OsslDeleter<TS_VERIFY_CTX_free>>;
using SctListPtr = std::unique_ptr<STACK_OF(SCT), OsslDeleter<SCT_LIST_free>>;

inline void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OsslDeleter<free_x509_stack>>;

inline std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// DER in, nullptr when it is not one whole certificate / SubjectPublicKeyInfo.
X509Ptr parse_certificate_der(std::string_view der);
PkeyPtr parse_public_key_der(std::string_view der);
// One PEM certificate, as the log's entry bodies carry it.
X509Ptr parse_certificate_pem(std::string_view pem);

// A copy that shares the object (an added reference).
X509Ptr share(X509* cert);

// A certificate's DER encoding.
std::string certificate_der(X509* cert);

// Seconds since the epoch of an ASN.1 time; nullopt when it cannot be read.
std::optional<std::time_t> asn1_time_to_unix(const ASN1_TIME* t);

// SHA-256 / SHA-512 of bytes.
std::string sha256(std::string_view data);
std::string sha512(std::string_view data);

// Empties the thread's OpenSSL error queue when it leaves scope, so that no failure seen while
// verifying is mistaken for another's by later code on the thread.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard();
};

// The most recent OpenSSL error as a text (and clears the queue); `fallback` when there is none.
std::string openssl_error(std::string_view fallback);

}  // namespace zz::sigstore
