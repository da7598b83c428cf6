// SHA-256 over fields, the encoding every content-addressed digest of images uses: a field is a
// big-endian 64-bit length and its bytes; bare numbers are big-endian.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/panic.hpp"
#include "platform/codec/base64.hpp"

namespace zz::images {

// Wraps one OpenSSL SHA-256 context that callers feed in a fixed order. hex finalizes that
// context, so it ends the digest. Any OpenSSL failure panics instead of returning an error.
class FieldHasher {
 public:
  FieldHasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) panic("SHA-256 is unavailable");
  }
  // A zero-size input skips the update call, so an empty field adds only its length prefix.
  void raw(const void* data, std::size_t size) {
    if (size && EVP_DigestUpdate(ctx_.get(), data, size) != 1) panic("SHA-256 update failed");
  }
  // Writes the most significant byte first, so 0x0102 is written as 00 00 00 00 00 00 01 02.
  void u64(std::uint64_t v) {
    unsigned char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(v >> (56 - 8 * k));
    raw(b, 8);
  }
  void u32(std::uint32_t v) {
    unsigned char b[4];
    for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    raw(b, 4);
  }
  // The length prefix keeps adjacent fields apart: "ab" then "c" hashes differently from "a" then
  // "bc".
  void field(std::string_view bytes) {
    u64(bytes.size());
    raw(bytes.data(), bytes.size());
  }
  void u32_field(std::uint32_t v) {
    u64(4);
    u32(v);
  }
  void byte_field(unsigned char v) {
    u64(1);
    raw(&v, 1);
  }
  // A presence byte comes before the value, so an absent value differs from an empty string, which
  // hashes as byte 1 followed by length 0.
  void optional_field(const std::optional<std::string>& v) {
    byte_field(v ? 1 : 0);
    if (v) field(*v);
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) panic("SHA-256 final failed");
    return codec::hex_encode(std::span<const unsigned char>(digest, size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace zz::images
