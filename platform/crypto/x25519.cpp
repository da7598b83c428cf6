#include "platform/crypto/x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/panic.hpp"

namespace zz::crypto {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
}  // namespace

void X25519Secret::FreeKey::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

X25519Secret::X25519Secret(const X25519Key& secret)
    // libcrypto clamps the scalar itself, exactly as RFC 7748 section 5 asks, and derives the
    // public key as it loads the secret.
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size())) {
  std::size_t len = public_.size();
  if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len) != 1 || len != public_.size()) {
    panic("OpenSSL could not load an X25519 secret");
  }
}

X25519Secret X25519Secret::generate() {
  X25519Key bytes = x25519_random_secret();
  X25519Secret secret(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

std::optional<X25519Key> X25519Secret::agree(const X25519Key& peer_public) const {
  if (!key_) panic("an empty X25519 secret was used");
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) panic("OpenSSL could not load an X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) panic("OpenSSL could not start an X25519 agreement");
  X25519Key out{};
  std::size_t len = out.size();
  // libcrypto refuses only an agreement that comes out all zero. The refusal leaves a record on
  // the thread's error queue, which a later TLS call on this thread would take for its own: cleared.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 || EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 ||
      len != out.size()) {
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

void X25519Secret::clear() {
  key_.reset();
  public_ = {};
}

std::optional<X25519Key> x25519_public_key(const X25519Key& secret) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<X25519Key> x25519_shared_secret(const X25519Key& secret, const X25519Key& peer_public) {
  return X25519Secret(secret).agree(peer_public);
}

X25519Key x25519_random_secret() {
  X25519Key out{};
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) panic("OpenSSL's random generator failed");
  return out;
}

}  // namespace zz::crypto
