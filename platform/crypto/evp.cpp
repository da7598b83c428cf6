/*
 * Each algorithm is fetched on its first call into a function-local static, so concurrent first
 * calls fetch it only once, and it is kept for the whole process. The digest context is
 * thread_local: it is made once per thread and freed when that thread ends.
 */
#include "platform/crypto/evp.hpp"

#include <string>

#include "platform/base/panic.hpp"

namespace zz::crypto {
namespace {

// shown appears only in the panic text.
EVP_MD* fetch_digest(const char* name, const char* shown) {
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  if (!fetched) panic(std::string("OpenSSL has no ") + shown);
  return fetched;
}

}  // namespace

EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = fetch_digest("SHA256", "SHA-256");
  return md;
}

EVP_MD* blake2s_256_algorithm() {
  static EVP_MD* const md = fetch_digest("BLAKE2S-256", "BLAKE2s-256");
  return md;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!fetched) panic("OpenSSL has no HMAC");
    return fetched;
  }();
  return mac;
}

EVP_MD_CTX* this_thread_digest_context() {
  thread_local MdContext ctx(EVP_MD_CTX_new());
  // If the allocation failed, the null handle stays, so every later call on that thread panics
  // too.
  if (!ctx) panic("OpenSSL could not make a digest context");
  return ctx.get();
}

}  // namespace zz::crypto
