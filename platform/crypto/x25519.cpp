#include "platform/crypto/x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/base/panic.hpp"

namespace zz::crypto {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
}  // namespace

std::optional<X25519Key> x25519_public_key(const X25519Key& secret) {
  // libcrypto clamps the scalar itself, exactly as RFC 7748 section 5 asks.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<X25519Key> x25519_shared_secret(const X25519Key& secret, const X25519Key& peer_public) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) panic("OpenSSL could not load an X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) panic("OpenSSL could not start an X25519 agreement");
  // libcrypto refuses a peer key here only when the agreement would come out all zero.
  // Its refusal leaves a record on the thread's error queue, which a later TLS call on this thread
  // would take for its own: cleared.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Checked here too, so the refusal does not rest on one library version's behaviour.
  unsigned char any = 0;
  for (auto b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

X25519Key x25519_random_secret() {
  X25519Key out{};
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) panic("OpenSSL's random generator failed");
  return out;
}

}  // namespace zz::crypto
