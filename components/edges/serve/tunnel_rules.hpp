// The wire rules of a tunnel connection, apart from any I/O: its URL, the identity handshake's
// prologue and reply flags, and how each way a connection can end becomes its outcome.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "components/core/prelude/serve.hpp"
#include "platform/net/websocket.hpp"

namespace zz::serve {

inline constexpr std::string_view TUNNEL_ROUTE = "/v1/tcp";
inline constexpr std::string_view TUNNEL_PROTOCOL_VERSION = "2";
inline constexpr std::string_view TUNNEL_NOISE_PARAMS = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view TUNNEL_PROLOGUE_LABEL = "ZEZORUZI-TUNNEL";
inline constexpr std::string_view TUNNEL_READY_MARKER = "ZEZORUZI-TUNNEL-READY";
static_assert(TUNNEL_PROLOGUE_LABEL.size() == 15 && TUNNEL_READY_MARKER.size() == 21);

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagBytes = 16;
// Local reads: a sealed chunk of a verified tunnel must fit one Noise message.
inline constexpr std::size_t kVerifiedReadBytes = 32768;
inline constexpr std::size_t kUnverifiedReadBytes = 65536;

inline constexpr std::size_t kTunnelPrologueBytes = 62;
using TunnelPrologue = std::array<std::uint8_t, kTunnelPrologueBytes>;

// The endpoint without its trailing slashes and scheme prefixes: host, optional port and path.
std::string tunnel_host_part(std::string_view endpoint);
// "ws" for an http:// or ws:// endpoint, else "wss".
std::string_view tunnel_scheme(std::string_view endpoint);
// "<scheme>://<host part>/v1/tcp?port=<guest port>", with "&identity=true" for a verified tunnel.
std::string tunnel_url(std::string_view endpoint, std::uint16_t guest_port, bool verified);

// Label, params, version, route, each ended by a zero byte, then the guest port big-endian.
TunnelPrologue tunnel_prologue(std::uint16_t guest_port);

// Bit 0 of the handshake reply's first payload byte: the daemon seals an end of stream.
bool daemon_sends_end_of_stream(std::span<const std::uint8_t> reply_payload);

// What a tunnel connection is, as far as its ends are concerned.
enum class TunnelMode : std::uint8_t { Unverified, VerifiedWithEndOfStream, VerifiedWithoutEndOfStream };

// The ways a pumping connection ends.
enum class TunnelEnd : std::uint8_t {
  LocalEndOfFile,
  DaemonEndOfStream,  // the sealed empty message (verified tunnels)
  LocalWriteFailed,
  CloseRefused,       // a close with a status code other than 1000
  CloseNormal,        // a close with 1000 or without a status code
  MessagesEnded,      // the message stream ended without a close frame
  ReadFailed,         // reading the WebSocket failed, or the daemon broke its protocol
  SendFailed,         // sending to the WebSocket failed (unverified: unless a close frame follows)
  Failed,             // a local read failed, a frame did not open, a text frame, a seal failed, the open failed
};

enum class OutcomeKind : std::uint8_t { Clean, Refused, Truncated, Unproven, Failed };

OutcomeKind outcome_kind(const ConnectionOutcome& outcome);
// The outcome a connection of `mode` reaches by `end`.
OutcomeKind tunnel_end_outcome(TunnelMode mode, TunnelEnd end);
// What the end of the WebSocket without a refusal means for `mode`.
ConnectionOutcome finished_websocket_outcome(TunnelMode mode);
// A failed connection resets its local socket, and so does a verified one after an end that proves
// nothing sound.
bool resets_local_socket(bool verified, OutcomeKind kind);

// A close that refuses: a status code other than 1000.
std::optional<OutcomeRefused> close_frame_refusal(const std::optional<net::WsCloseStatus>& status);

}  // namespace zz::serve
