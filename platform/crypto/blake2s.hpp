// BLAKE2s-256 (RFC 7693), HMAC over it (RFC 2104), and the HKDF the Noise Protocol Framework builds
// from that HMAC (section 4.3 of the framework: HMAC-based, 2 or 3 outputs, no info or length).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zz::crypto {

using Blake2sDigest = std::array<std::uint8_t, 32>;
using ByteSpan = std::span<const std::uint8_t>;

// The digest of the parts, hashed one after another as if concatenated.
Blake2sDigest blake2s_256(std::initializer_list<ByteSpan> parts);
inline Blake2sDigest blake2s_256(ByteSpan data) { return blake2s_256({data}); }

// HMAC-BLAKE2s-256 of the concatenated parts, through EVP_MAC "HMAC" with digest "BLAKE2S-256".
Blake2sDigest hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts);
inline Blake2sDigest hmac_blake2s(ByteSpan key, ByteSpan data) { return hmac_blake2s(key, {data}); }

// HKDF(chaining_key, input_key_material, N) of the framework: temp = HMAC(ck, ikm);
// out1 = HMAC(temp, 0x01); out_i = HMAC(temp, out_{i-1} || i). N is 2 or 3. The temporary key is
// wiped; the outputs are the caller's to wipe.
template <std::size_t N>
  requires(N == 2 || N == 3)
std::array<Blake2sDigest, N> noise_hkdf(ByteSpan chaining_key, ByteSpan input_key_material);

}  // namespace zz::crypto
