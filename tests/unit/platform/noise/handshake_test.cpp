/*
 * Tests the two-message Noise handshake. The initiator writes first, and the responder reads and
 * then replies. Once the initiator has read that reply, each side may split, once, into a
 * Transport. Each side knows the other's static public key from the start, either from raw keys
 * through Parties or from StaticKeys made once and reused. A write refused for its size leaves the
 * handshake usable, while every refused read shown here fails it for good.
 */
#include <limits>

#include "tests/unit/platform/noise/noise_test_util.hpp"

namespace zz::noise {
namespace {

using namespace testing;

TEST(NoiseHandshake, BothRolesAgreeAndCarryPayloads) {
  Parties p;
  auto i = p.initiator();
  auto r = p.responder();
  EXPECT_TRUE(i.is_my_turn());
  EXPECT_FALSE(r.is_my_turn());

  // 49 bytes: the 32-byte ephemeral public key, the one payload byte, and a 16-byte tag.
  auto m1 = i.write_message(Bytes{0x01});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 49u);  // ephemeral key, one byte, tag
  EXPECT_EQ(Handshake::message_size(1), 49u);
  EXPECT_EQ(*r.read_message(*m1), Bytes{0x01});
  EXPECT_TRUE(r.is_my_turn());
  EXPECT_FALSE(i.is_finished());

  // The reply carries an empty payload, so it is 48 bytes: a key and a tag.
  auto m2 = r.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 48u);
  EXPECT_EQ(*i.read_message(*m2), Bytes{});
  EXPECT_TRUE(i.is_finished() && r.is_finished());
  EXPECT_FALSE(i.is_my_turn() || r.is_my_turn());
  // Equal hashes show that both sides built the same transcript.
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
  EXPECT_EQ(i.role(), Handshake::Role::initiator);
  EXPECT_EQ(r.role(), Handshake::Role::responder);
}

TEST(NoiseHandshake, FreshEphemeralsMakeFreshSessions) {
  Parties p;
  // Each call to connected draws fresh ephemeral keys, so two sessions between the same static
  // keys differ in both hash and ciphertext.
  auto [a, _a] = connected(p);
  auto [b, _b] = connected(p);
  EXPECT_NE(a.handshake_hash, b.handshake_hash);
  EXPECT_NE(*a.encrypt(text("same")), *b.encrypt(text("same")));
}

// Static keys made once serve many handshakes, each answered by a peer built from raw keys, and
// each a session of its own.
TEST(NoiseHandshake, SharedStaticKeysServeManyHandshakes) {
  Parties p;
  // Built from this side's secret and the peer's public key. It is checked once here and then used
  // by every handshake in the loop.
  auto keys = StaticKeys::make(p.initiator_static, public_of(p.responder_static));
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)->remote_public(), public_of(p.responder_static));
  std::vector<Key> hashes;
  for (int n = 0; n < 3; ++n) {
    auto i = Handshake::initiator(p.prologue, *keys);
    auto r = p.responder();
    auto m1 = i.write_message(text("one"));
    ASSERT_TRUE(m1);
    ASSERT_EQ(*r.read_message(*m1), text("one"));
    auto m2 = r.write_message(text("two"));
    ASSERT_TRUE(m2);
    ASSERT_EQ(*i.read_message(*m2), text("two"));
    // Each side splits its own handshake; mine is the initiator's Transport.
    auto [mine, theirs] = std::pair(std::move(i.split()).value(), std::move(r.split()).value());
    EXPECT_EQ(*theirs.decrypt(*mine.encrypt(text("ping"))), text("ping"));
    hashes.push_back(mine.handshake_hash);
  }
  // Every round is a session of its own, so its hash differs from the previous round's.
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_NE(hashes[1], hashes[2]);

  // The responder's side made the same way proves the same thing to a raw initiator.
  auto responder_keys = StaticKeys::make(p.responder_static, public_of(p.initiator_static));
  ASSERT_TRUE(responder_keys);
  auto i = p.initiator();
  auto r = Handshake::responder(p.prologue, *responder_keys);
  auto m1 = i.write_message({});
  ASSERT_TRUE(m1 && r.read_message(*m1));
  auto m2 = r.write_message({});
  ASSERT_TRUE(m2 && i.read_message(*m2));
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());

  // A handshake built on another VM's keys cannot read the real one's reply.
  auto wrong = StaticKeys::make(p.initiator_static, public_of(crypto::x25519_random_secret()));
  ASSERT_TRUE(wrong);
  auto w = Handshake::initiator(p.prologue, *wrong);
  auto wm1 = w.write_message({});
  ASSERT_TRUE(wm1);
  EXPECT_EQ(p.responder().read_message(*wm1).error().code, Errc::decrypt_failed);
}

TEST(NoiseHandshake, IntoCallerBuffers) {
  Parties p;
  auto i = p.initiator();
  auto r = p.responder();
  // kMaxMessage is the largest handshake message, so this buffer fits any.
  std::vector<std::uint8_t> buffer(kMaxMessage);
  auto n = i.write_message_into(text("payload"), buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Handshake::message_size(7));
  // payload_size is the inverse of message_size. read_message_into returns how many payload bytes
  // it wrote.
  std::vector<std::uint8_t> payload(Handshake::payload_size(*n));
  auto got = r.read_message_into(std::span(buffer).first(*n), payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *got), text("payload"));

  // Too small a buffer is refused before anything changes: the same call succeeds with room.
  std::vector<std::uint8_t> small(Handshake::message_size(7) - 1);
  // message_size(7) is 55, so this buffer of 54 is refused with output_too_small. The responder
  // may still write, because the refusal came before any state changed.
  EXPECT_EQ(r.write_message_into(text("payload"), small).error().code, Errc::output_too_small);
  EXPECT_TRUE(r.write_message_into(text("payload"), buffer));
}

TEST(NoiseHandshake, MessagesUpToTheNoiseMaximum) {
  Parties p;
  auto i = p.initiator();
  auto r = p.responder();
  // The largest first-message payload: the Noise maximum less the ephemeral key and the tag. One
  // byte more is refused.
  const std::size_t largest = kMaxMessage - kKeySize - kTagSize;
  EXPECT_EQ(i.write_message(Bytes(largest + 1, 0x5a)).error().code, Errc::message_too_long);
  // Refused before anything changed: the handshake goes on.
  auto m1 = i.write_message(Bytes(largest, 0x5a));
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), kMaxMessage);
  EXPECT_EQ(r.read_message(*m1)->size(), largest);

  auto r2 = p.responder();
  Bytes too_long = *m1;
  too_long.push_back(0);
  // Unlike the refused write above, a refused read fails the handshake, so even the valid m1 is
  // then refused with already_failed.
  EXPECT_EQ(r2.read_message(too_long).error().code, Errc::message_too_long);
  EXPECT_EQ(r2.read_message(*m1).error().code, Errc::already_failed);
}

TEST(NoiseHandshake, RefusesOutOfTurnAndEarlySplit) {
  Parties p;
  auto i = p.initiator();
  auto r = p.responder();
  // Neither side may act out of turn: the responder cannot write first, and the initiator cannot
  // read before it writes. Bytes(48) is the size of an empty reply, so this refusal comes from the
  // turn and not from the size.
  EXPECT_EQ(r.write_message({}).error().code, Errc::out_of_turn);
  EXPECT_EQ(i.read_message(Bytes(48)).error().code, Errc::out_of_turn);
  EXPECT_EQ(i.split().error().code, Errc::not_finished);
  auto m1 = i.write_message({});
  EXPECT_EQ(i.write_message({}).error().code, Errc::out_of_turn);
  ASSERT_TRUE(r.read_message(*m1));
  EXPECT_EQ(r.split().error().code, Errc::not_finished);
  auto m2 = r.write_message({});
  ASSERT_TRUE(i.read_message(*m2));
  // After both messages neither side has a turn left.
  EXPECT_EQ(i.write_message({}).error().code, Errc::out_of_turn);
  EXPECT_EQ(r.read_message(*m2).error().code, Errc::out_of_turn);
  EXPECT_TRUE(i.split());
  // A second split would hand out the same keys, with nonces from 0 again.
  EXPECT_EQ(i.split().error().code, Errc::already_split);
}

TEST(NoiseHandshake, RefusesARemoteKeyOfSmallOrder) {
  Key zero{};
  // A remote public key that is refused makes construction fail, for a Handshake and for
  // StaticKeys alike, with a message that is not empty.
  auto hs = Handshake::initiator({}, crypto::x25519_random_secret(), zero);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().code, Errc::bad_public_key);
  EXPECT_FALSE(hs.error().message().empty());
  auto keys = StaticKeys::make(crypto::x25519_random_secret(), zero);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().code, Errc::bad_public_key);
}

// A first message the responder must refuse, and why: a change to either side's setup, or to the
// message on the wire.
struct BadFirstMessage {
  // setup changes one side's copy of Parties before either handshake is built. alter edits the
  // written message. Either may be null.
  const char* what;
  Errc expected;
  void (*setup)(Parties& initiator_side, Parties& responder_side);
  void (*alter)(Bytes& message);
};

// With the payload "hello", the first message is 32 + 5 + 16 = 53 bytes. Byte 5 lies in the
// ephemeral key, byte 32 is the first payload byte, and the last byte is in the tag. 47 is one
// byte short of a key and a tag. A differing prologue or static key shows up only as a tag that
// fails.
const BadFirstMessage kBadFirstMessages[] = {
    {"the initiator pinned another responder key", Errc::decrypt_failed,
     [](Parties& i, Parties&) { i.responder_static = crypto::x25519_random_secret(); }, nullptr},
    {"the responder expects another initiator", Errc::decrypt_failed,
     [](Parties&, Parties& r) { r.initiator_static = crypto::x25519_random_secret(); }, nullptr},
    {"the prologues differ", Errc::decrypt_failed, [](Parties&, Parties& r) { r.prologue.back() ^= 1; }, nullptr},
    {"a byte of the ephemeral key altered", Errc::decrypt_failed, nullptr, [](Bytes& m) { m[5] ^= 0x20; }},
    {"a byte of the payload altered", Errc::decrypt_failed, nullptr, [](Bytes& m) { m[32] ^= 1; }},
    {"a byte of the tag altered", Errc::decrypt_failed, nullptr, [](Bytes& m) { m.back() ^= 0x80; }},
    {"one byte cut", Errc::decrypt_failed, nullptr, [](Bytes& m) { m.pop_back(); }},
    {"one byte added", Errc::decrypt_failed, nullptr, [](Bytes& m) { m.push_back(0); }},
    {"shorter than a key and a tag", Errc::message_too_short, nullptr, [](Bytes& m) { m.resize(47); }},
    {"empty", Errc::message_too_short, nullptr, [](Bytes& m) { m.clear(); }},
    {"an ephemeral key of small order", Errc::bad_public_key, nullptr,
     [](Bytes& m) { std::fill_n(m.begin(), kKeySize, 0); }},
};

TEST(NoiseHandshake, ResponderRefusesBadFirstMessages) {
  for (const auto& c : kBadFirstMessages) {
    SCOPED_TRACE(c.what);
    Parties initiator_side;
    // Copied, so both sides start from the same secrets and prologue until setup makes one of them
    // differ.
    Parties responder_side = initiator_side;
    if (c.setup) c.setup(initiator_side, responder_side);
    auto i = initiator_side.initiator();
    auto message = *i.write_message(text("hello"));
    if (c.alter) c.alter(message);
    auto r = responder_side.responder();
    auto got = r.read_message(message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.expected);
    // A failed handshake stays failed, whatever comes next.
    EXPECT_EQ(r.read_message(message).error().code, Errc::already_failed);
    EXPECT_EQ(r.write_message({}).error().code, Errc::already_failed);
    // A failed handshake is not finished and gives neither side a turn.
    EXPECT_FALSE(r.is_finished());
    EXPECT_FALSE(r.is_my_turn());
    EXPECT_EQ(r.split().error().code, Errc::already_failed);
  }
}

TEST(NoiseHandshake, InitiatorRefusesAnAlteredReply) {
  // With a one-byte payload the reply spans bytes 0 to 48: byte 0 is in the responder's ephemeral
  // key, and bytes 40 and 48 are in the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, Handshake::message_size(1) - 1}) {
    SCOPED_TRACE(at);
    Parties p;
    auto i = p.initiator();
    auto r = p.responder();
    ASSERT_TRUE(r.read_message(*i.write_message({})));
    auto m2 = *r.write_message(Bytes{0x01});
    m2[at] ^= 1;
    EXPECT_EQ(i.read_message(m2).error().code, Errc::decrypt_failed);
    EXPECT_EQ(i.split().error().code, Errc::already_failed);
  }
}

TEST(NoiseHandshake, InitiatorRefusesAReplyFromAnotherSession) {
  // A genuine reply of the same two parties, but to another first message: it is bound to that
  // message's ephemeral key, so it proves nothing here (a replayed reply).
  Parties p;
  auto i = p.initiator();
  // This initiator has written its first message and now waits for a reply.
  ASSERT_TRUE(i.write_message({}));
  auto other_i = p.initiator();
  auto other_r = p.responder();
  ASSERT_TRUE(other_r.read_message(*other_i.write_message({})));
  auto other_reply = *other_r.write_message({});
  EXPECT_EQ(i.read_message(other_reply).error().code, Errc::decrypt_failed);
}

}  // namespace
}  // namespace zz::noise
