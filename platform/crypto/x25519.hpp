// X25519 (RFC 7748): public-key derivation, key agreement and fresh secrets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

struct evp_pkey_st;  // libcrypto's EVP_PKEY

namespace zz::crypto {

using X25519Key = std::array<std::uint8_t, 32>;

// The u-coordinate of the base point multiplied by the clamped scalar, as 32 little-endian bytes.
// nullopt only when libcrypto itself fails (out of memory).
std::optional<X25519Key> x25519_public_key(const X25519Key& secret);

// X25519(secret, peer_public): the shared secret of the two keys. nullopt when the result is all
// zero, which happens exactly when the peer's key is a point of small order: such a "secret" is the
// same whatever our key, so it proves nothing and is refused (RFC 7748 section 6.1).
std::optional<X25519Key> x25519_shared_secret(const X25519Key& secret, const X25519Key& peer_public);

// 32 bytes from libcrypto's private random generator, to use as an X25519 secret.
X25519Key x25519_random_secret();

// An X25519 secret loaded into libcrypto once: loading derives its public key, and every agreement
// after that costs one multiplication instead of two (the free functions above load the key for
// each call). Move-only; libcrypto wipes the secret when the key is freed.
class X25519Secret {
 public:
  X25519Secret() = default;  // empty; only as a slot to move a key into
  // Panics only when libcrypto itself fails (out of memory).
  explicit X25519Secret(const X25519Key& secret);
  // A fresh secret from x25519_random_secret, its bytes wiped once loaded.
  static X25519Secret generate();

  bool empty() const { return !key_; }
  const X25519Key& public_key() const { return public_; }
  // x25519_shared_secret with this secret: nullopt when the peer's key is of small order.
  std::optional<X25519Key> agree(const X25519Key& peer_public) const;
  // Frees (and so wipes) the secret now.
  void clear();

 private:
  struct FreeKey {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, FreeKey> key_;
  X25519Key public_{};
};

}  // namespace zz::crypto
