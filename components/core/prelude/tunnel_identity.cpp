/*
 * Turns the base64 texts of a name record's tunnel identity into a host seed and a VM public key.
 * It checks that the seed is kIdentityKeyBytes long and not all zero, and that the key has that
 * same length. decode_tunnel_identity requires both fields or neither. decode_identity_keys
 * decodes both texts, identity_seed_from_bytes checks the seed, and identity_seed_error_text
 * explains a bad seed. The encode functions go the other way, and public_key_of_seed derives the
 * x25519 public key from a seed.
 */
#include "components/core/prelude/tunnel_identity.hpp"

#include <algorithm>

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/base/panic.hpp"
#include "platform/crypto/x25519.hpp"

namespace zz {

std::string identity_seed_error_text(const IdentitySeedError& e) {
  if (const auto* wrong = std::get_if<SeedWrongLength>(&e)) {
    return "the identity seed is " + std::to_string(wrong->length) + " bytes, and an x25519 static secret is exactly " +
           std::to_string(kIdentityKeyBytes) +
           ". A seed of another length is a different derivation, not a shorter one. It travels as standard "
           "base64 beside the agent token in the run-hook payload.";
  }
  // Any error that is not a wrong length is the all-zero case.
  return "the identity seed is all zero bytes, which every caller with a broken random source would produce "
         "identically. Refused rather than installed: a shared identity proves nothing about which VM answered.";
}

Expected<IdentityKey, IdentitySeedError> identity_seed_from_bytes(std::span<const std::uint8_t> bytes) {
  // Length is checked first, so a short seed of zeros is reported as a wrong length.
  if (bytes.size() != kIdentityKeyBytes) return unexpected(IdentitySeedError{SeedWrongLength{bytes.size()}});
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
    return unexpected(IdentitySeedError{SeedAllZero{}});
  IdentityKey seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

IdentityKey public_key_of_seed(const IdentityKey& seed) {
  auto key = crypto::x25519_public_key(seed);
  // libcrypto fails this only when it cannot allocate, which the process does not survive anyway.
  if (!key) panic("x25519 public-key derivation failed in libcrypto");
  return *key;
}

std::string base64_encode_32(const IdentityKey& bytes) { return codec::base64_encode(std::span(bytes)); }
std::string encode_host_seed(const TunnelIdentity& id) { return base64_encode_32(id.host_seed); }
std::string encode_vm_public_key(const TunnelIdentity& id) { return base64_encode_32(id.vm_public_key); }

namespace {
// A view over the string's bytes, valid only while that string lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

Result<TunnelIdentity> decode_identity_keys(std::string_view host_seed_text, std::string_view vm_public_key_text) {
  // Both texts are decoded before either is checked. Errors therefore come in this order: seed
  // base64, key base64, seed length or zeros, key length.
  auto seed_bytes = codec::base64_decode(host_seed_text);
  if (!seed_bytes)
    return fail(ErrorKind::InvalidArg,
                "the identity host seed is not valid base64. It is the identityHostSeed value from `run "
                "--identity`'s envelope, or the registry record's identityHostSeed field.");
  auto key_bytes = codec::base64_decode(vm_public_key_text);
  if (!key_bytes)
    return fail(ErrorKind::InvalidArg,
                "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run "
                "--identity`'s envelope.");
  auto seed = identity_seed_from_bytes(bytes_of(*seed_bytes));
  if (!seed) return fail(ErrorKind::InvalidArg, "the stored host seed: " + identity_seed_error_text(seed.error()));
  // The public key is checked for length only, not for zero bytes.
  if (key_bytes->size() != kIdentityKeyBytes)
    return fail(ErrorKind::InvalidArg, "the stored VM public key is " + std::to_string(key_bytes->size()) +
                                           " bytes, and an x25519 public key is exactly " +
                                           std::to_string(kIdentityKeyBytes));
  // The checked seed goes in first, and the key is copied into the value-initialized second
  // member.
  TunnelIdentity id{*seed, {}};
  std::copy(key_bytes->begin(), key_bytes->end(), id.vm_public_key.begin());
  return id;
}

Result<std::optional<TunnelIdentity>> decode_tunnel_identity(const NameRecord& record) {
  const auto& host_seed_text = record.identity_host_seed;
  const auto& vm_public_key_text = record.identity_vm_public_key;
  // Neither field present means no identity at all, which is a success holding an empty optional.
  if (!host_seed_text && !vm_public_key_text) return std::optional<TunnelIdentity>{};
  // Exactly one field present is refused rather than read as no identity.
  if (!host_seed_text || !vm_public_key_text)
    return fail(ErrorKind::InvalidArg, "the record for " + codec::quote(record.name) +
                                           " carries one half of its tunnel identity and not the other; the host "
                                           "seed and the VM public key are a pair");
  ZZ_ASSIGN(auto id, decode_identity_keys(*host_seed_text, *vm_public_key_text));
  return std::optional<TunnelIdentity>{std::move(id)};
}

}  // namespace zz
