/*
 * Builds a tunnel's URL and Noise prologue from plain values, reads the handshake reply's
 * end-of-stream flag, and maps each way a pumping connection ends to an outcome kind for its mode.
 * Every function is pure: no I/O and no shared state, so they can be called in any order.
 * `outcome_kind` is correct only while the alternatives of `ConnectionOutcome` are in the same
 * order as `OutcomeKind`.
 */
#include "components/edges/serve/tunnel_rules.hpp"

#include <cstring>

#include "platform/codec/text.hpp"

namespace zz::serve {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string tunnel_host_part(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    while (starts_with(endpoint, scheme)) endpoint.remove_prefix(scheme.size());
  }
  return std::string(endpoint);
}

std::string_view tunnel_scheme(std::string_view endpoint) {
  // Any other endpoint, including one with no scheme, gets "wss".
  if (starts_with(endpoint, "http://") || starts_with(endpoint, "ws://")) return "ws";
  return "wss";
}

std::string tunnel_url(std::string_view endpoint, std::uint16_t guest_port, bool verified) {
  return codec::cat(tunnel_scheme(endpoint), "://", tunnel_host_part(endpoint), TUNNEL_ROUTE, "?port=",
                    static_cast<unsigned>(guest_port), verified ? "&identity=true" : "");
}

TunnelPrologue tunnel_prologue(std::uint16_t guest_port) {
  TunnelPrologue out{};
  std::size_t at = 0;
  // Each field is followed by a zero byte: 15+1, 33+1, 1+1 and 7+1 bytes make 60, and the two port
  // bytes fill the 62 of `TunnelPrologue`.
  for (std::string_view field : {TUNNEL_PROLOGUE_LABEL, TUNNEL_NOISE_PARAMS, TUNNEL_PROTOCOL_VERSION, TUNNEL_ROUTE}) {
    std::memcpy(out.data() + at, field.data(), field.size());
    at += field.size();
    out[at++] = 0;
  }
  // Big-endian: port 8080 (0x1F90) is written as 0x1F then 0x90.
  out[at++] = static_cast<std::uint8_t>(guest_port >> 8);
  out[at++] = static_cast<std::uint8_t>(guest_port & 0xff);
  return out;
}

bool daemon_sends_end_of_stream(std::span<const std::uint8_t> reply_payload) {
  // An empty payload means the daemon seals no end of stream.
  return !reply_payload.empty() && (reply_payload[0] & 0x01) != 0;
}

OutcomeKind outcome_kind(const ConnectionOutcome& outcome) { return static_cast<OutcomeKind>(outcome.index()); }

OutcomeKind tunnel_end_outcome(TunnelMode mode, TunnelEnd end) {
  const OutcomeKind finished = mode == TunnelMode::Unverified                ? OutcomeKind::Clean
                               : mode == TunnelMode::VerifiedWithEndOfStream ? OutcomeKind::Truncated
                                                                             : OutcomeKind::Unproven;
  switch (end) {
    case TunnelEnd::LocalEndOfFile:
    case TunnelEnd::DaemonEndOfStream:
    case TunnelEnd::LocalWriteFailed: return OutcomeKind::Clean;
    case TunnelEnd::CloseRefused: return OutcomeKind::Refused;
    case TunnelEnd::CloseNormal: return finished;
    // An unverified tunnel has no end of stream of its own: a WebSocket that breaks, or ends
    // without its close, is its only sign of a cut.
    case TunnelEnd::MessagesEnded:
    case TunnelEnd::SendFailed:
    case TunnelEnd::ReadFailed: return mode == TunnelMode::Unverified ? OutcomeKind::Failed : finished;
    case TunnelEnd::Failed: return OutcomeKind::Failed;
  }
  // Reached only for a value outside the enum; it counts as a failure.
  return OutcomeKind::Failed;
}

ConnectionOutcome finished_websocket_outcome(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Unverified: return OutcomeClean{};
    case TunnelMode::VerifiedWithEndOfStream: return OutcomeTruncated{};
    case TunnelMode::VerifiedWithoutEndOfStream: return OutcomeUnproven{};
  }
  return OutcomeClean{};
}

bool resets_local_socket(bool verified, OutcomeKind kind) {
  // A verified Truncated or Refused end resets the socket; an unverified Refused end does not.
  return kind == OutcomeKind::Failed || (verified && (kind == OutcomeKind::Refused || kind == OutcomeKind::Truncated));
}

std::optional<OutcomeRefused> close_frame_refusal(const std::optional<net::WsCloseStatus>& status) {
  // A close with no status, or with 1000, refuses nothing.
  if (!status || status->code == 1000) return std::nullopt;
  return OutcomeRefused{status->code, status->reason};
}

}  // namespace zz::serve
