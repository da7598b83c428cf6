// ChaCha20-Poly1305 (RFC 8439) over libcrypto, keyed once and used for many messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zz::crypto {

using AeadKey = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// The Noise form of a nonce: 4 zero bytes, then the 64-bit counter little-endian.
AeadNonce noise_nonce(std::uint64_t counter);

// Move-only. Without a key (default-constructed or moved from) it must be keyed before use. The
// key schedule lives inside libcrypto's context, which wipes it when freed.
class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305();
  explicit ChaCha20Poly1305(const AeadKey& key);
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  void set_key(const AeadKey& key);
  bool has_key() const { return ctx_ != nullptr; }

  // Encrypts `plaintext` into `out` and appends the 16-byte tag over `ad` and the ciphertext.
  // `out` holds plaintext.size() + kAeadTagSize bytes; it may be the plaintext's own storage
  // (exact overlap), never a shifted one.
  void seal(const AeadNonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out);
  // Checks the tag at the end of `ciphertext` and decrypts the rest into `out` (ciphertext.size() -
  // kAeadTagSize bytes, exact overlap allowed). False when the tag does not verify (or the
  // ciphertext is shorter than a tag); `out` then holds nothing meaningful.
  [[nodiscard]] bool open(const AeadNonce& nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

 private:
  struct Context;
  struct FreeContext {
    void operator()(Context* c) const;
  };
  std::unique_ptr<Context, FreeContext> ctx_;
};

}  // namespace zz::crypto
