/*
 * Renders serving values as the short texts used in reports: socket addresses, connection end
 * kinds and stop reasons.
 */
#include "components/core/prelude/serve.hpp"

#include "platform/codec/text.hpp"

namespace zz::serve {

std::string socket_address_text(const SocketAddress& address) {
  const auto ip = address.address();
  const unsigned port = address.port();
  // IPv6 addresses are bracketed so that the colon before the port is not read as part of the
  // address, as in [::1]:8080.
  if (ip.is_v6()) return codec::cat("[", ip.to_string(), "]:", port);
  return codec::cat(ip.to_string(), ":", port);
}

std::string_view connection_end_kind_name(ConnectionEndKind kind) {
  switch (kind) {
    case ConnectionEndKind::Refused: return "refused";
    case ConnectionEndKind::Truncated: return "truncated";
    case ConnectionEndKind::Unproven: return "unproven";
    case ConnectionEndKind::Failed: return "failed";
  }
  // Reached only by a value outside the four enumerators.
  return "failed";
}

std::string stop_reason_text(const StopReason& reason) {
  if (std::holds_alternative<StopStopped>(reason)) return "stopped";
  if (std::holds_alternative<StopLimit>(reason)) return "limit";
  // The other two alternatives returned above, so this get finds StopListenerFailed.
  return codec::cat("listener-failed: ", std::get<StopListenerFailed>(reason).reason);
}

Error copy_error(const Error& e) { return Error(e.kind, e.wire_kind, e.message); }

}  // namespace zz::serve
