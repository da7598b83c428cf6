// Fixed-size secret bytes that are wiped (OPENSSL_cleanse) when they go. Every copy wipes itself,
// so a moved-from or copied-from value leaves nothing behind once destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zz::crypto {

// OPENSSL_cleanse: a wipe the compiler cannot drop as a dead store.
void cleanse(void* data, std::size_t size);

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { cleanse(bytes.data(), bytes.size()); }

  std::span<const std::uint8_t, N> view() const { return bytes; }
};

}  // namespace zz::crypto
