#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"
#include "platform/crypto/x25519.hpp"

namespace zz::crypto {
namespace {

X25519Key key_of_hex(std::string_view hex) {
  auto bytes = codec::hex_decode(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  X25519Key k{};
  if (bytes) std::copy_n(bytes->begin(), std::min<std::size_t>(bytes->size(), 32), k.begin());
  return k;
}

TEST(X25519, DerivesTheRfc7748PublicKeys) {
  // Alice and Bob of section 6.1, and one iteration of section 5.2 (scalar 9 times base point 9).
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  for (auto [secret, expected] : vectors) {
    auto pub = x25519_public_key(key_of_hex(secret));
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(codec::hex_encode(*pub), expected) << secret;
  }
}

TEST(X25519, SeedsDifferingOnlyInClampedBitsShareAPublicKey) {
  auto a = key_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = a;
  b[0] ^= 0x07;   // the three low bits of byte 0
  b[31] ^= 0x80;  // the top bit of byte 31
  b[31] |= 0x40;  // already set by clamping
  EXPECT_EQ(x25519_public_key(a), x25519_public_key(b));
  auto c = a;
  c[0] ^= 0x08;  // a bit clamping keeps
  EXPECT_NE(x25519_public_key(a), x25519_public_key(c));
}

}  // namespace
}  // namespace zz::crypto
