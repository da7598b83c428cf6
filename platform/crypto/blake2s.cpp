#include "platform/crypto/blake2s.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "platform/base/panic.hpp"
#include "platform/crypto/evp.hpp"

namespace zz::crypto {

namespace {

// An HMAC context holds its key's padded states, so each MAC gets a fresh one, copied from a
// keyless template that already knows its digest, and freed (which wipes it) at once. The digest
// context is the thread's (a handshake takes a dozen hashes, none over a secret).
MacContext fresh_mac_context() {
  static EVP_MAC_CTX* const templ = [] {
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(hmac_algorithm());
    OSSL_PARAM digest[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("BLAKE2S-256"), 0),
        OSSL_PARAM_construct_end()};
    if (!made || EVP_MAC_CTX_set_params(made, digest) != 1) panic("OpenSSL could not make an HMAC-BLAKE2s context");
    return made;
  }();
  MacContext ctx(EVP_MAC_CTX_dup(templ));
  if (!ctx) panic("OpenSSL could not make an HMAC-BLAKE2s context");
  return ctx;
}

}  // namespace

Blake2sDigest blake2s_256(std::initializer_list<ByteSpan> parts) {
  EVP_MD_CTX* ctx = this_thread_digest_context();
  if (EVP_DigestInit_ex2(ctx, blake2s_256_algorithm(), nullptr) != 1) panic("OpenSSL could not start a BLAKE2s digest");
  for (ByteSpan part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) panic("OpenSSL failed to hash with BLAKE2s");
  }
  Blake2sDigest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) panic("OpenSSL failed to finish a BLAKE2s digest");
  return out;
}

Blake2sDigest hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  auto owned = fresh_mac_context();
  EVP_MAC_CTX* ctx = owned.get();
  // An empty key is still a key: libcrypto wants a non-null pointer to tell it from "keep the old one".
  static const unsigned char kNoKey = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) != 1) {
    panic("OpenSSL could not key an HMAC-BLAKE2s");
  }
  for (ByteSpan part : parts) {
    if (EVP_MAC_update(ctx, part.data(), part.size()) != 1) panic("OpenSSL failed to compute an HMAC-BLAKE2s");
  }
  Blake2sDigest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    panic("OpenSSL failed to finish an HMAC-BLAKE2s");
  }
  return out;
}

template <std::size_t N>
  requires(N == 2 || N == 3)
std::array<Blake2sDigest, N> noise_hkdf(ByteSpan chaining_key, ByteSpan input_key_material) {
  Blake2sDigest temp = hmac_blake2s(chaining_key, input_key_material);
  std::array<Blake2sDigest, N> out{};
  const std::uint8_t one = 0x01;
  out[0] = hmac_blake2s(temp, {&one, 1});
  for (std::size_t i = 1; i < N; ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac_blake2s(temp, {ByteSpan(out[i - 1]), ByteSpan(&counter, 1)});
  }
  OPENSSL_cleanse(temp.data(), temp.size());
  return out;
}

template std::array<Blake2sDigest, 2> noise_hkdf<2>(ByteSpan, ByteSpan);
template std::array<Blake2sDigest, 3> noise_hkdf<3>(ByteSpan, ByteSpan);

}  // namespace zz::crypto
