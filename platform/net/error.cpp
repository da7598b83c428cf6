/*
 * Names error kinds and renders errors: the display form is the bare text, the debug form adds the
 * kind's name.
 */
#include "platform/net/error.hpp"

#include "platform/codec/text.hpp"

namespace zz::net {

// Each listed kind returns its own spelling.
std::string_view kind_name(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::InvalidUrl: return "InvalidUrl";
    case NetErrorKind::InvalidRequest: return "InvalidRequest";
    case NetErrorKind::Config: return "Config";
    case NetErrorKind::Resolve: return "Resolve";
    case NetErrorKind::Connect: return "Connect";
    case NetErrorKind::Tls: return "Tls";
    case NetErrorKind::Timeout: return "Timeout";
    case NetErrorKind::Io: return "Io";
    case NetErrorKind::Protocol: return "Protocol";
    case NetErrorKind::BodyTooLarge: return "BodyTooLarge";
    case NetErrorKind::Forked: return "Forked";
    case NetErrorKind::HeadTimeout: return "HeadTimeout";
    case NetErrorKind::IdleRead: return "IdleRead";
    case NetErrorKind::IdleWrite: return "IdleWrite";
    case NetErrorKind::BodySource: return "BodySource";
  }
  // A value outside the enumerators, such as one cast from an integer, gets "Unknown".
  return "Unknown";
}

std::string describe(const NetError& e) { return e.text; }

std::string debug_describe(const NetError& e) {
  // For kind Timeout: "NetError { kind: Timeout, text: " followed by the text as codec::quote
  // renders it and " }".
  return codec::cat("NetError { kind: ", kind_name(e.kind), ", text: ", codec::quote(e.text), " }");
}

}  // namespace zz::net
