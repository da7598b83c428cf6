/*
 * Computes SHA-256 and HMAC-SHA256 through per-thread OpenSSL contexts that are reused across
 * calls, and derives the SigV4 signing key through four chained HMACs. signing_key puts a small
 * per-thread cache in front of derive_signing_key, ordered most recently used first. All mutable
 * state here is thread_local, so no locking is involved. Every OpenSSL failure ends in panic
 * rather than in a returned error.
 */
#include "platform/aws/signing_key.hpp"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/base/panic.hpp"
#include "platform/crypto/evp.hpp"

namespace zz::aws {
namespace {

// The thread's HMAC context, re-keyed for every use: a context costs allocations, and one told its
// digest once keeps it across keys.
EVP_MAC_CTX* mac_context(bool& fresh) {
  // The context is created only on a thread's first call. fresh tells the caller to set the
  // digest, which later inits leave in place.
  thread_local crypto::MacContext ctx;
  fresh = !ctx;
  if (fresh) {
    ctx.reset(EVP_MAC_CTX_new(crypto::hmac_algorithm()));
    if (!ctx) panic("OpenSSL could not make an HMAC context");
  }
  return ctx.get();
}

// One derived key together with the inputs it came from. The destructor wipes the copied secret
// when the entry is evicted or when the thread's cache is destroyed.
struct CachedKey {
  std::string secret;
  std::string day;
  std::string region;
  std::string service;
  Digest key{};

  ~CachedKey() { OPENSSL_cleanse(secret.data(), secret.size()); }
  bool matches(std::string_view s, std::string_view d, std::string_view r, std::string_view v) const {
    return secret == s && day == d && region == r && service == v;
  }
};

// A thread signs for a handful of (secret, day, region, service) at most; the least recently used
// entry makes room.
constexpr std::size_t kCachedKeys = 4;

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  // The shared context is reinitialised for SHA-256 on every call, so whatever it held before does
  // not matter.
  EVP_MD_CTX* ctx = crypto::this_thread_digest_context();
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, crypto::sha256_algorithm(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    panic("OpenSSL failed to compute a SHA-256 digest");
  }
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  bool fresh = false;
  EVP_MAC_CTX* ctx = mac_context(fresh);
  OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  Digest out{};
  std::size_t len = 0;
  // The key is set on every init, but the digest parameter goes only to the first init of a fresh
  // context. Passing null afterwards keeps SHA256.
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), fresh ? digest : nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1) {
    panic("OpenSSL failed to compute an HMAC-SHA256");
  }
  return out;
}

Digest derive_signing_key(std::string_view secret, std::string_view day, std::string_view region,
                          std::string_view service) {
  std::string seed;
  seed.reserve(4 + secret.size());
  seed.append("AWS4").append(secret);
  auto as_view = [](const Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); };
  Digest key = hmac_sha256(seed, day);
  // The seed holds the secret in plain form, so it is wiped as soon as the first HMAC has consumed
  // it.
  OPENSSL_cleanse(seed.data(), seed.size());
  key = hmac_sha256(as_view(key), region);
  key = hmac_sha256(as_view(key), service);
  return hmac_sha256(as_view(key), "aws4_request");
}

Digest signing_key(std::string_view secret, std::string_view day, std::string_view region, std::string_view service) {
  thread_local std::array<std::unique_ptr<CachedKey>, kCachedKeys> cache;  // most recently used first
  auto hit = std::find_if(cache.begin(), cache.end(), [&](const std::unique_ptr<CachedKey>& e) {
    return e && e->matches(secret, day, region, service);
  });
  if (hit == cache.end()) {
    // On a miss, the last slot is overwritten; it is either empty or the least recently used.
    // Empty slots drift towards the back as new keys move to the front.
    hit = cache.end() - 1;
    *hit = std::make_unique<CachedKey>(CachedKey{std::string(secret), std::string(day), std::string(region),
                                                 std::string(service), derive_signing_key(secret, day, region, service)});
  }
  // The entry moves to the front and those before it shift back by one. With [A, B, C, D], a hit
  // on C gives [C, A, B, D], and a miss on E overwrites D and gives [E, A, B, C].
  std::rotate(cache.begin(), hit, hit + 1);
  return cache.front()->key;
}

}  // namespace zz::aws
