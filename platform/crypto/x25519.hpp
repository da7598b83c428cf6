// X25519 (RFC 7748): public-key derivation, key agreement and fresh secrets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

}  // namespace zz::crypto
