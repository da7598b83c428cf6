/*
 * Checks the pure tunnel rules: building the tunnel URL from an endpoint, the exact prologue bytes
 * for a port, and reading the daemon's end-of-stream flag. It also checks the outcome for each way
 * a tunnel ends in each tunnel mode, whether that outcome resets the local socket, and which close
 * frames count as a refusal.
 */
#include "components/edges/serve/tunnel_rules.hpp"

#include <gtest/gtest.h>

namespace zz::serve {
namespace {

// An https endpoint or one with no scheme gives wss, http gives ws, and ws and wss stay as they
// are. Trailing slashes and a repeated scheme prefix are dropped, and the path with its port query
// is appended in every case.
TEST(TunnelUrlTest, SchemeAndHostComeFromTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"https://vm.example.com/", "wss://vm.example.com/v1/tcp?port=8080"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/tcp?port=8080"},
      {"ws://h", "ws://h/v1/tcp?port=8080"},
      {"wss://h", "wss://h/v1/tcp?port=8080"},
      {"h.example", "wss://h.example/v1/tcp?port=8080"},
      {"https://h///", "wss://h/v1/tcp?port=8080"},
      {"https://https://h", "wss://h/v1/tcp?port=8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_url(c.endpoint, 8080, false), c.url) << c.endpoint;
  // The identity flag adds identity=true after the port.
  EXPECT_EQ(tunnel_url("https://h/", 8080, true), "wss://h/v1/tcp?port=8080&identity=true");
}

TEST(TunnelPrologueTest, IsTheFieldsByteForByte) {
  // Each of the five text fields is followed by a NUL byte, and the port comes last as two bytes,
  // high byte first. 15+1+33+1+1+1+7+1+2 gives the 62 bytes checked.
  const auto p = tunnel_prologue(0x1f90);
  std::string expected("ZEZORUZI-TUNNEL");
  expected += '\0';
  expected += "Noise_KK_25519_ChaChaPoly_BLAKE2s";
  expected += '\0';
  expected += "2";
  expected += '\0';
  expected += "/v1/tcp";
  expected += '\0';
  expected += '\x1f';
  expected += '\x90';
  ASSERT_EQ(expected.size(), 62u);
  EXPECT_EQ(std::string(p.begin(), p.end()), expected);
}

// Only bit 0 of the first byte matters: 0x02 is false, 0x03 with a trailing byte is true, and an
// empty reply is false.
TEST(TunnelPrologueTest, ReplyFlagIsBitZeroOfTheFirstByte) {
  const std::uint8_t b0[] = {0x00}, b1[] = {0x01}, b2[] = {0x02}, b3[] = {0x03, 0x00};
  EXPECT_FALSE(daemon_sends_end_of_stream({}));
  EXPECT_FALSE(daemon_sends_end_of_stream(b0));
  EXPECT_TRUE(daemon_sends_end_of_stream(b1));
  EXPECT_FALSE(daemon_sends_end_of_stream(b2));
  EXPECT_TRUE(daemon_sends_end_of_stream(b3));
}

// The outcome of every end for every kind of tunnel, and whether the local socket is reset.
TEST(TunnelOutcomeTest, EveryEndOfEveryTunnel) {
  using K = OutcomeKind;
  using E = TunnelEnd;
  // Each row gives one way a tunnel ended and the outcome expected in the unverified mode and in
  // each verified mode.
  struct Row {
    E end;
    K unverified, with_eos, without_eos;
  } rows[] = {
      {E::LocalEndOfFile, K::Clean, K::Clean, K::Clean},
      {E::LocalWriteFailed, K::Clean, K::Clean, K::Clean},
      {E::CloseRefused, K::Refused, K::Refused, K::Refused},
      {E::CloseNormal, K::Clean, K::Truncated, K::Unproven},
      {E::MessagesEnded, K::Failed, K::Truncated, K::Unproven},
      {E::ReadFailed, K::Failed, K::Truncated, K::Unproven},
      {E::SendFailed, K::Failed, K::Truncated, K::Unproven},
      {E::Failed, K::Failed, K::Failed, K::Failed},
  };
  // Local ends are clean in every mode, a refused close is Refused, and Failed stays Failed. When
  // unverified, the other ends are Failed, except a normal close, which is Clean. When verified,
  // they are Truncated if the daemon sends end of stream and Unproven if it does not.
  for (const Row& r : rows) {
    EXPECT_EQ(tunnel_end_outcome(TunnelMode::Unverified, r.end), r.unverified);
    EXPECT_EQ(tunnel_end_outcome(TunnelMode::VerifiedWithEndOfStream, r.end), r.with_eos);
    EXPECT_EQ(tunnel_end_outcome(TunnelMode::VerifiedWithoutEndOfStream, r.end), r.without_eos);
  }
  // The daemon's own end of stream is clean in both verified modes.
  EXPECT_EQ(tunnel_end_outcome(TunnelMode::VerifiedWithEndOfStream, E::DaemonEndOfStream), K::Clean);
  EXPECT_EQ(tunnel_end_outcome(TunnelMode::VerifiedWithoutEndOfStream, E::DaemonEndOfStream), K::Clean);
  // With the first argument true, Failed, Refused and Truncated reset the local socket while Clean
  // and Unproven do not. With it false, only Failed does, of the kinds tried.
  for (K k : {K::Failed, K::Refused, K::Truncated}) EXPECT_TRUE(resets_local_socket(true, k));
  EXPECT_TRUE(resets_local_socket(false, K::Failed));
  for (K k : {K::Refused, K::Truncated, K::Clean}) EXPECT_FALSE(resets_local_socket(false, k));
  EXPECT_FALSE(resets_local_socket(true, K::Clean));
  EXPECT_FALSE(resets_local_socket(true, K::Unproven));
  // A websocket that finishes in the end-of-stream mode counts as Truncated, the same as a normal
  // close in that mode.
  EXPECT_EQ(outcome_kind(finished_websocket_outcome(TunnelMode::VerifiedWithEndOfStream)), K::Truncated);
}

// No close status and code 1000 are not refusals; code 4003 is returned as a refusal with its code
// and reason.
TEST(TunnelOutcomeTest, OnlyACloseWithAnotherCodeRefuses) {
  EXPECT_FALSE(close_frame_refusal(std::nullopt));
  EXPECT_FALSE(close_frame_refusal(net::WsCloseStatus{1000, "bye"}));
  auto r = close_frame_refusal(net::WsCloseStatus{4003, "not yours"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 4003);
  EXPECT_EQ(r->reason, "not yours");
}

}  // namespace
}  // namespace zz::serve
