// The tunnel identity's seeds, their X25519 public keys, and the text form records carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/tunnel_identity.hpp"

namespace zz::identity {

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

// A record's two optional halves: neither is no identity, one alone is refused. `name` names the
// record in the refusal.
Result<std::optional<TunnelIdentity>> decode_identity_halves(std::string_view name,
                                                             const std::optional<std::string>& host_seed_text,
                                                             const std::optional<std::string>& vm_public_key_text);

}  // namespace zz::identity
