/*
 * Tests the tunnel identity pair. The host seed must be exactly 32 bytes and not all zero, and it
 * encodes as 44-character padded base64. Decoding a stored seed and VM public key gives a distinct
 * message for each bad half, and a name record must carry both halves or neither.
 */
#include <gtest/gtest.h>

#include <vector>

#include "components/core/prelude/tunnel_identity.hpp"
#include "platform/codec/base64.hpp"

namespace zz {
namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) { return codec::base64_encode(std::span(bytes)); }

TEST(IdentitySeed, RefusesWrongLengthsAndAllZero) {
  // No bytes at all, and lengths one either side of 32, are each refused with the length they had.
  for (std::size_t n : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> bytes(n, 7);
    auto seed = identity_seed_from_bytes(bytes);
    ASSERT_FALSE(seed.has_value());
    ASSERT_TRUE(std::holds_alternative<SeedWrongLength>(seed.error()));
    EXPECT_EQ(std::get<SeedWrongLength>(seed.error()).length, n);
    EXPECT_EQ(identity_seed_error_text(seed.error()).rfind("the identity seed is " + std::to_string(n) +
                                                               " bytes, and an x25519 static secret is exactly 32. ",
                                                           0),
              0u);
  }
  std::vector<std::uint8_t> zero(32, 0);
  auto refused = identity_seed_from_bytes(zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<SeedAllZero>(refused.error()));
  // One non-zero byte anywhere is enough, and the accepted seed keeps its bytes as given.
  zero[17] = 1;
  auto accepted = identity_seed_from_bytes(zero);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)[17], 1);
}

TEST(IdentityText, EncodesTo44CharactersAndDecodesOnlyThePaddedForm) {
  IdentityKey seed{};
  seed.fill(0xab);
  const auto text = base64_encode_32(seed);
  // 32 bytes are ten three-byte groups plus two left over, which gives 40 + 4 = 44 characters, the
  // last a single '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  auto pub = public_key_of_seed(seed);
  auto id = decode_identity_keys(text, base64_encode_32(pub));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->host_seed, seed);
  EXPECT_EQ(id->vm_public_key, pub);
  EXPECT_EQ(encode_host_seed(*id), text);
  EXPECT_EQ(encode_vm_public_key(*id), base64_encode_32(pub));
}

TEST(IdentityText, RefusesEachBadHalfWithItsMessage) {
  const std::string good = b64(std::vector<std::uint8_t>(32, 5));
  const struct {
    std::string seed, key, message_start;
  } cases[] = {
      {good.substr(0, 43), good, "the identity host seed is not valid base64. "},
      {good, good.substr(0, 43), "the identity VM public key is not valid base64. "},
      {b64(std::vector<std::uint8_t>(32, 0)), good, "the stored host seed: the identity seed is all zero bytes"},
      {b64(std::vector<std::uint8_t>(31, 1)), good, "the stored host seed: the identity seed is 31 bytes"},
      {good, b64(std::vector<std::uint8_t>(16, 1)),
       "the stored VM public key is 16 bytes, and an x25519 public key is exactly 32"},
  };
  for (const auto& c : cases) {
    auto id = decode_identity_keys(c.seed, c.key);
    ASSERT_FALSE(id.has_value()) << c.message_start;
    EXPECT_EQ(id.error().kind, ErrorKind::InvalidArg);
    EXPECT_EQ(id.error().message.rfind(c.message_start, 0), 0u) << id.error().message;
  }
}

TEST(IdentityHalves, NeitherIsNoIdentityAndOneAloneIsRefused) {
  const std::string good = b64(std::vector<std::uint8_t>(32, 5));
  // With both identity fields absent, the record decodes to a success that holds no identity.
  NameRecord r{"web", "zizorir-1", "e", "t", "us-east-1", 0, std::nullopt, std::nullopt, std::nullopt};
  auto none = decode_tunnel_identity(r);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  r.identity_host_seed = good;
  r.identity_vm_public_key = good;
  auto both = decode_tunnel_identity(r);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->has_value());
  r.name = "we\"b";
  r.identity_vm_public_key.reset();
  auto half = decode_tunnel_identity(r);
  ASSERT_FALSE(half.has_value());
  // The record name is quoted with its quote escaped.
  EXPECT_EQ(half.error().message,
            "the record for \"we\\\"b\" carries one half of its tunnel identity and not the other; the host seed "
            "and the VM public key are a pair");
}

}  // namespace
}  // namespace zz
