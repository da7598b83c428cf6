/*
 * Checks the X25519 free functions and the X25519Secret holder against fixed hex vectors and
 * against each other. Hex text becomes a 32-byte key through key_of_hex and is passed to
 * x25519_public_key or x25519_shared_secret. The optional results are compared as hex text, so a
 * mismatch prints both sides. Other tests cover seed bits that clamping ignores, refusal of
 * small-order peer keys, random secrets that must agree both ways, and a loaded or generated
 * X25519Secret that must give the same results as the free functions.
 */
#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"
#include "platform/crypto/x25519.hpp"

namespace zz::crypto {
namespace {

// Turns a hex vector into a key. A vector that does not decode, or is not 32 bytes, is recorded as
// a test failure. At most 32 bytes are copied into a zero-filled key, so the test goes on without
// writing past the array.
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
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
  };
  // Each pair is a secret and the public key it must give. The comparison is on hex text, so a
  // wrong byte shows in the failure message.
  for (auto [secret, expected] : vectors) {
    auto pub = x25519_public_key(key_of_hex(secret));
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(codec::hex_encode(*pub), expected) << secret;
  }
}

TEST(X25519, SeedsDifferingOnlyInClampedBitsShareAPublicKey) {
  auto a = key_of_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // b differs from a only in bits that clamping overwrites, so both must give the same public key.
  auto b = a;
  b[0] ^= 0x07;   // the three low bits of byte 0
  b[31] ^= 0x80;  // the top bit of byte 31
  b[31] |= 0x40;  // already set by clamping
  EXPECT_EQ(x25519_public_key(a), x25519_public_key(b));
  auto c = a;
  c[0] ^= 0x08;  // a bit clamping keeps
  // The flipped bit survives clamping and changes the scalar, so the two public keys must differ.
  EXPECT_NE(x25519_public_key(a), x25519_public_key(c));
}

TEST(X25519, AgreesOnTheRfc7748Results) {
  struct Case {
    std::string_view secret, peer, shared;
  };
  const Case cases[] = {
      // Section 5.2, the two single multiplications.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice with Bob's public key, and Bob with Alice's.
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  // Each case runs one side of an agreement. The last two rows swap roles and expect the same
  // shared secret.
  for (const auto& c : cases) {
    auto shared = x25519_shared_secret(key_of_hex(c.secret), key_of_hex(c.peer));
    ASSERT_TRUE(shared.has_value()) << c.secret;
    EXPECT_EQ(codec::hex_encode(*shared), c.shared) << c.secret;
  }
}

TEST(X25519, RefusesPeerKeysOfSmallOrder) {
  // u = 0, u = 1 and a point of order 8: every secret agrees on all zero bytes with them.
  const std::string_view small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  auto secret = key_of_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Each of these peers must yield an empty result instead of a shared secret.
  for (auto peer : small_order) EXPECT_FALSE(x25519_shared_secret(secret, key_of_hex(peer)).has_value()) << peer;
}

TEST(X25519, RandomSecretsDifferAndAgree) {
  auto a = x25519_random_secret();
  auto b = x25519_random_secret();
  // Two draws in a row must not repeat.
  EXPECT_NE(a, b);
  // Each side combines its own secret with the other's public key. Both results must exist and be
  // equal.
  auto ab = x25519_shared_secret(a, *x25519_public_key(b));
  auto ba = x25519_shared_secret(b, *x25519_public_key(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LoadedSecretAgreesLikeTheFreeFunctions) {
  auto alice = key_of_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob_public = key_of_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The holder is built from the same bytes the free-function tests use, so its public key and its
  // agreement with Bob must equal theirs.
  X25519Secret loaded(alice);
  EXPECT_EQ(loaded.public_key(), x25519_public_key(alice));
  EXPECT_EQ(codec::hex_encode(*loaded.agree(bob_public)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(loaded.agree(X25519Key{}).has_value());
  EXPECT_TRUE(loaded.agree(bob_public).has_value()) << "a refusal leaves the key usable";
  // After clear the holder must report empty.
  loaded.clear();
  EXPECT_TRUE(loaded.empty());

  // generate must give a non-empty holder, and two generated holders must have different public
  // keys.
  auto generated = X25519Secret::generate();
  EXPECT_FALSE(generated.empty());
  EXPECT_NE(generated.public_key(), X25519Secret::generate().public_key());
}

}  // namespace
}  // namespace zz::crypto
