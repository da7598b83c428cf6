/*
 * Tests the Transport pair that split returns. Its send and recv CipherStates each keep a nonce
 * that advances by one with every message sealed or opened, so messages open only in the order
 * sent and only once. Every refusal shown leaves the nonce as it was. The tests also cover sizes
 * up to kMaxPlaintext, stopping before the last nonce, sealing in place into a caller's buffer,
 * and moving a Transport without losing its counters.
 */
#include <limits>

#include "tests/unit/platform/noise/noise_test_util.hpp"

namespace zz::noise {
namespace {

using namespace testing;

TEST(NoiseTransport, CarriesMessagesBothWays) {
  Parties p;
  auto [i, r] = connected(p);
  EXPECT_EQ(i.handshake_hash, r.handshake_hash);
  // sealed_size is the plaintext size plus the tag, checked from an empty message up to the
  // largest allowed.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMaxPlaintext}) {
    SCOPED_TRACE(size);
    Bytes message(size);
    for (std::size_t k = 0; k < size; ++k) message[k] = static_cast<std::uint8_t>(k * 7);
    auto sealed = i.encrypt(message);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), CipherState::sealed_size(size));
    EXPECT_EQ(*r.decrypt(*sealed), message);
    auto back = r.encrypt(message);
    ASSERT_TRUE(back);
    EXPECT_NE(*back, *sealed);  // each direction has its own key
    EXPECT_EQ(*i.decrypt(*back), message);
  }
  // Four sizes with one message each way means i.send and r.recv have each used four nonces.
  EXPECT_EQ(i.send.nonce(), 4u);
  EXPECT_EQ(r.recv.nonce(), 4u);
}

TEST(NoiseTransport, RefusesMessagesOverTheNoiseMaximum) {
  Parties p;
  auto [i, r] = connected(p);
  EXPECT_EQ(i.encrypt(Bytes(kMaxPlaintext + 1)).error().code, Errc::message_too_long);
  // Refused before sealing, so the nonce stays at 0.
  EXPECT_EQ(i.send.nonce(), 0u);  // nothing was used up
  EXPECT_EQ(r.decrypt(Bytes(kMaxMessage + 1)).error().code, Errc::message_too_long);
  // Anything shorter than a tag cannot be a sealed message.
  EXPECT_EQ(r.decrypt(Bytes(kTagSize - 1)).error().code, Errc::message_too_short);
  EXPECT_EQ(*r.decrypt(*i.encrypt(text("still fine"))), text("still fine"));
}

TEST(NoiseTransport, RefusesTamperedReplayedAndReorderedMessages) {
  Parties p;
  auto [i, r] = connected(p);
  auto first = *i.encrypt(text("first"));
  auto second = *i.encrypt(text("second"));

  auto tampered = first;
  tampered[2] ^= 0x04;
  EXPECT_EQ(r.decrypt(tampered).error().code, Errc::decrypt_failed);
  auto bad_tag = first;
  bad_tag.back() ^= 0x01;
  EXPECT_EQ(r.decrypt(bad_tag).error().code, Errc::decrypt_failed);
  EXPECT_EQ(r.decrypt(second).error().code, Errc::decrypt_failed) << "reordered";
  // One byte cut off leaves a tag that does not verify.
  EXPECT_EQ(r.decrypt(std::span(first).first(first.size() - 1)).error().code, Errc::decrypt_failed) << "cut";
  // None of the refusals moved the nonce: the genuine messages still open, in order.
  EXPECT_EQ(*r.decrypt(first), text("first"));
  EXPECT_EQ(r.decrypt(first).error().code, Errc::decrypt_failed) << "replayed";
  EXPECT_EQ(*r.decrypt(second), text("second"));
  // A message sent one way does not open the other way.
  EXPECT_EQ(i.decrypt(*i.encrypt(text("echo"))).error().code, Errc::decrypt_failed);
}

TEST(NoiseTransport, RefusesTheSessionsOfOthers) {
  Parties p;
  auto [i1, r1] = connected(p);
  auto [i2, r2] = connected(p);
  // Another session's keys cannot open this session's messages.
  EXPECT_EQ(r2.decrypt(*i1.encrypt(text("x"))).error().code, Errc::decrypt_failed);
}

TEST(NoiseTransport, StopsBeforeTheLastNonce) {
  Parties p;
  auto [i, r] = connected(p);
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum is the last nonce used. The next encrypt is refused with
  // nonce_exhausted, and the decrypt that would follow is refused the same way.
  i.send.set_nonce(kLast - 1);
  r.recv.set_nonce(kLast - 1);
  auto sealed = i.encrypt(text("the last one"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*r.decrypt(*sealed), text("the last one"));
  EXPECT_EQ(i.encrypt(text("one more")).error().code, Errc::nonce_exhausted);
  EXPECT_EQ(r.decrypt(*sealed).error().code, Errc::nonce_exhausted);
}

TEST(NoiseTransport, SealsAndOpensInPlace) {
  Parties p;
  auto [i, r] = connected(p);
  auto message = text("in place, as a scratch buffer is used");
  std::vector<std::uint8_t> buffer(kMaxMessage);
  std::copy(message.begin(), message.end(), buffer.begin());
  // Input and output share one buffer. The output must hold the input plus the tag.
  auto sealed = i.send.encrypt_into(std::span(buffer).first(message.size()), buffer);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, message.size() + kTagSize);
  auto opened = r.recv.decrypt_into(std::span(buffer).first(*sealed), buffer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *opened), message);

  std::vector<std::uint8_t> small(message.size() + kTagSize - 1);
  // One byte short of the input plus the tag is refused.
  EXPECT_EQ(i.send.encrypt_into(message, small).error().code, Errc::output_too_small);
}

TEST(NoiseTransport, MovesKeepTheirState) {
  Parties p;
  auto [i, r] = connected(p);
  ASSERT_TRUE(i.encrypt(text("a")));
  Transport moved = std::move(i);
  auto b = *moved.encrypt(text("b"));
  // Two nonces are used, one for "a" before the move and one for "b". r skips to 1 because "a" was
  // never delivered to it.
  EXPECT_EQ(moved.send.nonce(), 2u);
  r.recv.set_nonce(1);
  EXPECT_EQ(*r.decrypt(b), text("b"));
}

}  // namespace
}  // namespace zz::noise
