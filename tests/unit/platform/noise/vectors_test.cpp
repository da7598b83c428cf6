// A handshake and transport transcript with fixed keys, checked byte for byte against another
// implementation of the same protocol.
//
// How the expected bytes were made: the Python package `noiseprotocol` (the one the tests' daemon
// stand-in uses), NoiseConnection.from_name(b"Noise_KK_25519_ChaChaPoly_BLAKE2s"), one connection
// per role with set_prologue(kPrologue), set_keypair_from_private_bytes for Keypair.STATIC and
// Keypair.EPHEMERAL with the secrets below, set_keypair_from_public_bytes for Keypair.REMOTE_STATIC
// with the peer's public key; then write_message(b"\x01") by the initiator, read by the responder,
// write_message(b"\x01") by the responder, read by the initiator, get_handshake_hash(), and the
// transport messages in the order below, each printed as hex.
#include "tests/unit/platform/noise/noise_test_util.hpp"

namespace zz::noise {
namespace {

using namespace testing;

// A tunnel's prologue for guest port 8080: label, NUL, protocol name, NUL, "2", NUL, "/v1/tcp",
// NUL, the port big-endian.
constexpr std::string_view kPrologue =
    "5a455a4f52555a492d54554e4e454c004e6f6973655f4b4b5f32353531395f436861436861506f6c795f424c414b45327300"
    "32002f76312f746370001f90";
constexpr std::string_view kInitiatorStatic = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view kInitiatorStaticPublic = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
constexpr std::string_view kResponderStatic = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
constexpr std::string_view kResponderStaticPublic = "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466";
constexpr std::string_view kInitiatorEphemeral = "8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0";
constexpr std::string_view kResponderEphemeral = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0";

// -> e, es, ss with payload 01 (49 bytes)
constexpr std::string_view kMessage1 =
    "883186b800b41d5cf0429695da9b3cc4f328ebcd184a6e482fa578c103f06c77fe6e711a0f992db4a0c9b494dca7d1eb17";
// <- e, ee, se with payload 01
constexpr std::string_view kMessage2 =
    "3a553d74792d727efa9b9a4cde3da1ad93f1a2d0c09cb639b1a3c0fda14cbe249c35102c215848d05ffe2bbce4884d6a89";
constexpr std::string_view kHandshakeHash = "f20449066be19a08a0f1ff9ad627fd9d9b770ae104f613296fd90c32975af427";
// initiator -> "ZEZORUZI-TUNNEL-READY" (nonce 0)
constexpr std::string_view kReady = "a3c2b8f5fb8271d2edaf6ec06dd944e48b8b8c6251dd056ed5e7998cc5bff09edb523494d4";
// responder -> "hello from the VM" (nonce 0), then an empty message (nonce 1)
constexpr std::string_view kHello = "fa2c1e0c8481f1ca21424d9b80b97d3d3f68ab926cf64641d193a2251c92e1a7de";
constexpr std::string_view kResponderEmpty = "fa4ee64a9523c942b61b11f142e5070b";
// initiator -> an empty message (nonce 1)
constexpr std::string_view kInitiatorEmpty = "7b71039611f1e08a4092d7cc42830b44";

TEST(NoiseVectors, StaticPublicKeysMatch) {
  EXPECT_EQ(hex(public_of(key_of_hex(kInitiatorStatic))), kInitiatorStaticPublic);
  EXPECT_EQ(hex(public_of(key_of_hex(kResponderStatic))), kResponderStaticPublic);
}

TEST(NoiseVectors, BothRolesReproduceTheTranscript) {
  auto prologue = bytes_of_hex(kPrologue);
  ASSERT_EQ(prologue.size(), 62u);
  auto initiator = Handshake::initiator(prologue, key_of_hex(kInitiatorStatic), key_of_hex(kResponderStaticPublic),
                                        key_of_hex(kInitiatorEphemeral));
  auto responder = Handshake::responder(prologue, key_of_hex(kResponderStatic), key_of_hex(kInitiatorStaticPublic),
                                        key_of_hex(kResponderEphemeral));
  ASSERT_TRUE(initiator && responder);

  auto m1 = initiator->write_message(Bytes{0x01});
  ASSERT_TRUE(m1);
  EXPECT_EQ(hex(*m1), kMessage1);
  auto p1 = responder->read_message(bytes_of_hex(kMessage1));
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(*p1, Bytes{0x01});

  auto m2 = responder->write_message(Bytes{0x01});
  ASSERT_TRUE(m2);
  EXPECT_EQ(hex(*m2), kMessage2);
  auto p2 = initiator->read_message(bytes_of_hex(kMessage2));
  ASSERT_TRUE(p2) << p2.error().message();
  EXPECT_EQ(*p2, Bytes{0x01});

  ASSERT_TRUE(initiator->is_finished() && responder->is_finished());
  auto ti = initiator->split();
  auto tr = responder->split();
  ASSERT_TRUE(ti && tr);
  EXPECT_EQ(hex(ti->handshake_hash), kHandshakeHash);
  EXPECT_EQ(hex(tr->handshake_hash), kHandshakeHash);

  EXPECT_EQ(hex(*ti->encrypt(text("ZEZORUZI-TUNNEL-READY"))), kReady);
  EXPECT_EQ(*tr->decrypt(bytes_of_hex(kReady)), text("ZEZORUZI-TUNNEL-READY"));
  EXPECT_EQ(hex(*tr->encrypt(text("hello from the VM"))), kHello);
  EXPECT_EQ(hex(*tr->encrypt({})), kResponderEmpty);
  EXPECT_EQ(*ti->decrypt(bytes_of_hex(kHello)), text("hello from the VM"));
  EXPECT_EQ(*ti->decrypt(bytes_of_hex(kResponderEmpty)), Bytes{});
  EXPECT_EQ(hex(*ti->encrypt({})), kInitiatorEmpty);
  EXPECT_EQ(*tr->decrypt(bytes_of_hex(kInitiatorEmpty)), Bytes{});
}

}  // namespace
}  // namespace zz::noise
