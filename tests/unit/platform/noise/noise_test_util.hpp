// Helpers shared by the Noise tests: hex fixtures and a handshake run to its end in process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/codec/base64.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/noise/noise.hpp"

namespace zz::noise::testing {

inline Bytes bytes_of_hex(std::string_view hex) {
  auto s = codec::hex_decode(hex);
  EXPECT_TRUE(s.has_value()) << hex;
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

inline Key key_of_hex(std::string_view hex) {
  auto b = bytes_of_hex(hex);
  EXPECT_EQ(b.size(), kKeySize) << hex;
  Key k{};
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

inline std::string hex(ByteView b) { return codec::hex_encode(b); }

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Key public_of(const Key& secret) { return *crypto::x25519_public_key(secret); }

// Two parties' static secrets and the prologue they share.
struct Parties {
  Key initiator_static = crypto::x25519_random_secret();
  Key responder_static = crypto::x25519_random_secret();
  Bytes prologue = text("a prologue both sides agree on");

  Handshake initiator() const {
    return std::move(Handshake::initiator(prologue, initiator_static, public_of(responder_static))).value();
  }
  Handshake responder() const {
    return std::move(Handshake::responder(prologue, responder_static, public_of(initiator_static))).value();
  }
};

// Runs both messages (payloads "one" and "two") and splits: {initiator's transport, responder's}.
inline std::pair<Transport, Transport> connected(const Parties& p) {
  auto i = p.initiator();
  auto r = p.responder();
  auto m1 = i.write_message(text("one"));
  EXPECT_TRUE(m1.has_value());
  EXPECT_TRUE(r.read_message(*m1).has_value());
  auto m2 = r.write_message(text("two"));
  EXPECT_TRUE(m2.has_value());
  EXPECT_TRUE(i.read_message(*m2).has_value());
  return {std::move(i.split()).value(), std::move(r.split()).value()};
}

}  // namespace zz::noise::testing
