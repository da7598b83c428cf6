#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/crypto/blake2s.hpp"

namespace zz::crypto::blake2s_test {
namespace {

ByteSpan text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

std::string hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b); }

TEST(Blake2s, HashesKnownAnswers) {
  // RFC 7693 appendix B ("abc"), and the empty message.
  EXPECT_EQ(hex(blake2s_256(text("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(blake2s_256(text(""))), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, HashesPartsAsOneMessage) {
  EXPECT_EQ(blake2s_256({text("a"), text(""), text("bc")}), blake2s_256(text("abc")));
}

// HMAC and HKDF have no published BLAKE2s vectors: these answers come from Python's standard
// `hmac` and `hashlib.blake2s` (an independent implementation), with the HKDF steps written out by
// hand in Python from the framework's definition.
TEST(HmacBlake2s, KnownAnswers) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    std::string_view mac;
  };
  auto fox = text("The quick brown fox jumps over the lazy dog");
  const Case cases[] = {
      {{'k', 'e', 'y'}, {fox.begin(), fox.end()}, "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      // A key longer than the 64-byte block is hashed first.
      {counting(100), std::vector<std::uint8_t>(200, 'x'), "834cd67f8ca0de35dfcdfff1510ae170f5850f5455aba1c085196c441d7ca7d9"},
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_blake2s(c.key, c.data)), c.mac) << c.key.size();
}

TEST(HmacBlake2s, MacsPartsAsOneMessage) {
  auto key = counting(32);
  EXPECT_EQ(hmac_blake2s(key, {text("The quick "), text("brown fox")}), hmac_blake2s(key, text("The quick brown fox")));
}

TEST(NoiseHkdf, KnownAnswers) {
  auto ck = counting(32);
  auto three = noise_hkdf<3>(ck, counting(32, 32));
  EXPECT_EQ(hex(three[0]), "6a96444e20e8d4c1cee974416acae1c10b3c92886010e54ed94dafb2c3b80ea0");
  EXPECT_EQ(hex(three[1]), "57af120b0de7acbe7907ec149c5ae870a2dbb74232b65777ba4123f1f7f888f5");
  EXPECT_EQ(hex(three[2]), "0926c7caabb6e8d73beda759e6f4f0d324ce5b5000bcf8cd784b26db3049faa9");
  // The two-output form is the first two of the three.
  auto two = noise_hkdf<2>(ck, counting(32, 32));
  EXPECT_EQ(two[0], three[0]);
  EXPECT_EQ(two[1], three[1]);
  // Empty input key material, as the split at the end of a handshake uses.
  auto split = noise_hkdf<2>(ck, {});
  EXPECT_EQ(hex(split[0]), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
  EXPECT_EQ(hex(split[1]), "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd");
}

}  // namespace
}  // namespace zz::crypto::blake2s_test
