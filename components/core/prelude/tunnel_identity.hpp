// A VM's tunnel identity: the host's X25519 static secret and the VM's public key. A tunnel into the
// VM later proves with it that the far end is this VM's daemon. Also the seed rules, the public-key
// derivation and the text form records carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz {

inline constexpr std::size_t kIdentityKeyBytes = 32;
using IdentityKey = std::array<std::uint8_t, kIdentityKeyBytes>;

struct TunnelIdentity {
  IdentityKey host_seed;  // secret: never in a repr or message
  IdentityKey vm_public_key;

  friend bool operator==(const TunnelIdentity&, const TunnelIdentity&) = default;
};

// Why a byte string is not a seed.
struct SeedWrongLength {
  std::size_t length = 0;
};
struct SeedAllZero {};
using IdentitySeedError = std::variant<SeedWrongLength, SeedAllZero>;

std::string identity_seed_error_text(const IdentitySeedError& e);

// Exactly 32 bytes, not all zero: an X25519 static secret.
Expected<IdentityKey, IdentitySeedError> identity_seed_from_bytes(std::span<const std::uint8_t> bytes);

// X25519 of the seed and the base point.
IdentityKey public_key_of_seed(const IdentityKey& seed);

// Standard padded base64: 44 characters ending in "=".
std::string base64_encode_32(const IdentityKey& bytes);
std::string encode_host_seed(const TunnelIdentity& id);
std::string encode_vm_public_key(const TunnelIdentity& id);

// The two texts of a record or an envelope back into an identity; InvalidArg when either is refused.
Result<TunnelIdentity> decode_identity_keys(std::string_view host_seed_text, std::string_view vm_public_key_text);

// A name record's two optional halves: neither is no identity, one alone is refused.
Result<std::optional<TunnelIdentity>> decode_tunnel_identity(const NameRecord& record);

}  // namespace zz
