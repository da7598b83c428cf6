// X25519 (RFC 7748) public-key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zz::crypto {

using X25519Key = std::array<std::uint8_t, 32>;

// The u-coordinate of the base point multiplied by the clamped scalar, as 32 little-endian bytes.
// nullopt only when libcrypto itself fails (out of memory).
std::optional<X25519Key> x25519_public_key(const X25519Key& secret);

}  // namespace zz::crypto
