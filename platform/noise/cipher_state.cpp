/*
 * Keeps one direction of a Noise session: an AEAD key and a 64-bit counter nonce that goes up by
 * one for each message sealed or opened successfully. Before a key is set, the `_with_ad` calls
 * just copy their input to `out`. The transport calls `encrypt_into` and `decrypt_into` panic in
 * that case instead and apply the size limits. `encrypt` and `decrypt` allocate an output of
 * exactly the right size and then call the `_into` forms.
 */
#include "platform/noise/noise.hpp"

#include <cstring>
#include <limits>

#include "platform/base/panic.hpp"

namespace zz::noise {

namespace {
// The framework reserves the last nonce (2^64 - 1), so a cipher state seals at most 2^64 - 1 messages.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

Unexpected<Error> err(Errc code) { return unexpected(Error{code}); }
}  // namespace

void CipherState::initialize_key(const Key& k) {
  aead_.set_key(k);
  nonce_ = 0;
  has_key_ = true;
}

Result<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) return err(Errc::output_too_small);
    // `memmove` allows `out` to overlap the input, as when data is processed in place.
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // Checked before sealing, so the last nonce is never used and `nonce_` cannot wrap around to 0.
  if (nonce_ == kNonceLimit) return err(Errc::nonce_exhausted);
  if (out.size() < sealed_size(plaintext.size())) return err(Errc::output_too_small);
  aead_.seal(crypto::noise_nonce(nonce_), ad, plaintext, out);
  ++nonce_;
  return sealed_size(plaintext.size());
}

Result<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return err(Errc::output_too_small);
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // A ciphertext shorter than the tag cannot be valid, and it is refused before the subtraction
  // below could wrap around.
  if (ciphertext.size() < kTagSize) return err(Errc::message_too_short);
  if (nonce_ == kNonceLimit) return err(Errc::nonce_exhausted);
  if (out.size() < ciphertext.size() - kTagSize) return err(Errc::output_too_small);
  // On failure the nonce stays: the next genuine message still opens.
  if (!aead_.open(crypto::noise_nonce(nonce_), ad, ciphertext, out)) return err(Errc::decrypt_failed);
  ++nonce_;
  return ciphertext.size() - kTagSize;
}

Result<std::size_t> CipherState::encrypt_into(ByteView plaintext, std::span<std::uint8_t> out) {
  // Without a key the framework would pass the plaintext through; a transport never should.
  if (!has_key_) panic("a Noise cipher state was used before it had a key");
  if (plaintext.size() > kMaxPlaintext) return err(Errc::message_too_long);
  return encrypt_with_ad({}, plaintext, out);
}

Result<Bytes> CipherState::encrypt(ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) return err(Errc::message_too_long);
  // The size limit is checked before this allocation, so an oversized plaintext never causes a
  // huge buffer to be allocated.
  Bytes out(sealed_size(plaintext.size()));
  ZZ_CHECK(encrypt_into(plaintext, out));
  return out;
}

Result<std::size_t> CipherState::decrypt_into(ByteView ciphertext, std::span<std::uint8_t> out) {
  if (!has_key_) panic("a Noise cipher state was used before it had a key");
  if (ciphertext.size() > kMaxMessage) return err(Errc::message_too_long);
  return decrypt_with_ad({}, ciphertext, out);
}

Result<Bytes> CipherState::decrypt(ByteView ciphertext) {
  if (ciphertext.size() > kMaxMessage) return err(Errc::message_too_long);
  // Checked here as well as in `decrypt_with_ad`, because `ciphertext.size() - kTagSize` must not
  // wrap around when the output is sized.
  if (ciphertext.size() < kTagSize) return err(Errc::message_too_short);
  Bytes out(ciphertext.size() - kTagSize);
  ZZ_CHECK(decrypt_into(ciphertext, out));
  return out;
}

}  // namespace zz::noise
