/*
 * Tests the ChaCha20-Poly1305 AEAD context against RFC 8439 known answers and an empty-message
 * tag, then its behaviour around them. Vectors are held as hex and turned into byte vectors or
 * fixed arrays by the helpers. Each test builds a context from a 32-byte key, calls seal to write
 * ciphertext followed by a kAeadTagSize tag, and calls open to check the tag and recover the
 * plaintext. Further tests pin the Noise nonce layout, sealing in one buffer, refusal of any
 * altered input, and reuse of one context across nonces and a new key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"

namespace zz::crypto::chacha20_poly1305_test {
namespace {

// A bad hex literal is reported as a test failure and yields an empty vector, so the test goes on
// and fails at its compares.
std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
  auto s = codec::hex_decode(hex);
  EXPECT_TRUE(s.has_value()) << hex;
  return s ? std::vector<std::uint8_t>(s->begin(), s->end()) : std::vector<std::uint8_t>{};
}

// A wrong length is reported but still produces an array: copy_n stops at the shorter size and any
// rest stays zero. For example, 10 bytes into a 12-byte nonce leave the last 2 bytes zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_of_hex(std::string_view hex) {
  auto v = bytes_of_hex(hex);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N) << hex;
  std::copy_n(v.begin(), std::min(v.size(), N), a.begin());
  return a;
}

std::string hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b); }

// One known answer, all fields in hex, with an empty string for no associated data or no
// plaintext.
struct Vector {
  const char* name;
  std::string_view key, nonce, ad, plaintext, sealed;  // sealed: ciphertext then tag
};

const Vector kVectors[] = {
    // RFC 8439 section 2.8.2 ("Ladies and Gentlemen of the class of '99...").
    {"rfc8439-2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64"
     "206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f"
     "756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
     "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
     "e576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
    // RFC 8439 appendix A.5, whose nonce has the Noise form: 4 zero bytes and the counter
    // 0x0807060504030201 little-endian.
    {"rfc8439-A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
     "f33388860000000000004e91",
     "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061206d617869"
     "6d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c616365642c206f72206f"
     "62736f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e20497420697320696e617070"
     "726f70726961746520746f2075736520496e7465726e65742d447261667473206173207265666572656e6365206d617465726961"
     "6c206f7220746f2063697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f6772657373"
     "2e2fe2809d",
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b7"
     "3c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0"
     "ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee2"
     "82a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd6"
     "3159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c"
     "29a6ad5cb4022b02709beead9d67890cbb22392336fea1851f38"},
    // No plaintext and no associated data: the tag alone (computed with Python's `cryptography`).
    {"empty", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000000000000000", "", "",
     "10324f800a160bd9a1794255be7ec29d"},
};

// Each vector is checked both ways: seal must reproduce sealed byte for byte, and open of those
// bytes must return the plaintext.
TEST(ChaCha20Poly1305, SealsAndOpensKnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    ChaCha20Poly1305 aead(array_of_hex<32>(v.key));
    auto nonce = array_of_hex<12>(v.nonce);
    auto ad = bytes_of_hex(v.ad);
    auto plaintext = bytes_of_hex(v.plaintext);
    // The output is sized plaintext plus tag, since seal writes both into it.
    std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagSize);
    aead.seal(nonce, ad, plaintext, sealed);
    EXPECT_EQ(hex(sealed), v.sealed);

    // opened is sized to the plaintext only, which is the sealed length minus the tag.
    std::vector<std::uint8_t> opened(plaintext.size());
    ASSERT_TRUE(aead.open(nonce, ad, bytes_of_hex(v.sealed), opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(ChaCha20Poly1305, NoiseNonceIsFourZerosThenTheCounterLittleEndian) {
  // The counter fills the last 8 bytes least significant byte first, so 0x0807060504030201 gives
  // 01 02 … 08, and the largest counter gives eight ff bytes after the four zeros.
  EXPECT_EQ(hex(noise_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(hex(noise_nonce(0x0807060504030201)), "000000000102030405060708");
  EXPECT_EQ(hex(noise_nonce(~std::uint64_t{0})), "00000000ffffffffffffffff");
}

// Uses the long A.5 vector, so the in-place path covers several 64-byte blocks.
TEST(ChaCha20Poly1305, WorksInPlace) {
  const auto& v = kVectors[1];
  ChaCha20Poly1305 aead(array_of_hex<32>(v.key));
  auto nonce = array_of_hex<12>(v.nonce);
  auto ad = bytes_of_hex(v.ad);
  auto buffer = bytes_of_hex(v.plaintext);
  std::size_t n = buffer.size();
  buffer.resize(n + kAeadTagSize);
  // The input is the first n bytes of buffer and the output is the whole buffer, so ciphertext
  // overwrites plaintext and the tag lands in the extra bytes.
  aead.seal(nonce, ad, std::span(buffer).first(n), buffer);
  EXPECT_EQ(hex(buffer), v.sealed);
  // Open reads the whole sealed buffer and writes the plaintext over its start; the resize then
  // drops the trailing tag bytes.
  ASSERT_TRUE(aead.open(nonce, ad, buffer, buffer));
  buffer.resize(n);
  EXPECT_EQ(hex(buffer), v.plaintext);
}

// Each case changes one thing (a ciphertext bit, a tag bit, an associated-data bit, the nonce, the
// length or the key), and open must refuse every one.
TEST(ChaCha20Poly1305, RefusesAnyAlteration) {
  const auto& v = kVectors[1];
  auto key = array_of_hex<32>(v.key);
  auto nonce = array_of_hex<12>(v.nonce);
  auto ad = bytes_of_hex(v.ad);
  auto sealed = bytes_of_hex(v.sealed);
  std::vector<std::uint8_t> out(sealed.size());
  ChaCha20Poly1305 aead(key);

  // Takes its vector by value, so each case flips a bit in its own copy and sealed stays intact
  // for the next case.
  auto flipped = [](std::vector<std::uint8_t> b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  EXPECT_FALSE(aead.open(nonce, ad, flipped(sealed, 0), out)) << "ciphertext";
  EXPECT_FALSE(aead.open(nonce, ad, flipped(sealed, sealed.size() - 1), out)) << "tag";
  EXPECT_FALSE(aead.open(nonce, flipped(ad, 3), sealed, out)) << "associated data";
  // The Noise nonce for counter 1 differs from A.5's own nonce.
  EXPECT_FALSE(aead.open(noise_nonce(1), ad, sealed, out)) << "nonce";
  EXPECT_FALSE(aead.open(nonce, ad, std::span(sealed).first(sealed.size() - 1), out)) << "cut";
  // One byte short of a whole tag, this input must be refused.
  EXPECT_FALSE(aead.open(nonce, ad, std::span(sealed).first(kAeadTagSize - 1), out)) << "shorter than a tag";
  auto other_key = key;
  other_key[0] ^= 0x80;
  ChaCha20Poly1305 other(other_key);
  EXPECT_FALSE(other.open(nonce, ad, sealed, out)) << "key";
  // A refusal leaves the context ready for the next message.
  EXPECT_TRUE(aead.open(nonce, ad, sealed, out));
}

// Seals and opens with Noise nonces 0, 1 and 2 on one context, then switches key with set_key. The
// message sealed last under the old key must then fail to open under the new key with the same
// nonce.
TEST(ChaCha20Poly1305, AlternatesDirectionsAndKeysOnOneContext) {
  ChaCha20Poly1305 aead(array_of_hex<32>(kVectors[0].key));
  std::vector<std::uint8_t> msg{'h', 'i'};
  std::vector<std::uint8_t> sealed(msg.size() + kAeadTagSize), opened(msg.size());
  for (std::uint64_t n = 0; n < 3; ++n) {
    aead.seal(noise_nonce(n), {}, msg, sealed);
    ASSERT_TRUE(aead.open(noise_nonce(n), {}, sealed, opened));
    EXPECT_EQ(opened, msg);
  }
  aead.set_key(array_of_hex<32>(kVectors[1].key));
  EXPECT_FALSE(aead.open(noise_nonce(2), {}, sealed, opened));
}

}  // namespace
}  // namespace zz::crypto::chacha20_poly1305_test
