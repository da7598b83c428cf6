// TunnelReport, PortForwardReport and ConnectionEnd: read-only views of what a stopped loop did.
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/serve/serve.hpp"

namespace zz::py {
namespace {

using serve::ConnectionEnd;
using serve::PortForwardReport;
using serve::TunnelReport;

// Both reports share the stop reason, turned into the same text the reprs use, such as "limit"
// after max_connections was reached.
std::string stopped_of(const auto& r) { return serve::stop_reason_text(r.stopped); }
// Returns a copy of the list on each access, so a Python caller cannot change the stored report.
std::vector<ConnectionEnd> ended_of(const auto& r) { return r.ended; }

// Shared docs keep the two reports' stopped and ended getters identical.
constexpr const char* kStoppedDoc =
    "Why it stopped accepting: `\"stopped\"` (by `stop()`), `\"limit\"` (`max_connections`\n"
    "reached), or `\"listener-failed: <reason>\"`.";
constexpr const char* kEndedDoc = "Each connection that didn't end clean, in the order they ended.";

// Lists the four counts and the stop reason; proxy_token_mints and the ended list are left to
// their getters.
std::string tunnel_report_repr(const TunnelReport& r) {
  return codec::cat("TunnelReport(served=", r.served, ", refused=", r.refused, ", truncated=", r.truncated,
                    ", unproven=", r.unproven, ", stopped=", serve::stop_reason_text(r.stopped), ")");
}

ZZ_DEFINITION void define_tunnel_report(ClassDef<TunnelReport>& c) {
  c.doc("What a stopped tunnel did.");
  c.getter<&TunnelReport::served>("served", "Connections accepted.");
  c.getter<&TunnelReport::refused>("refused", "Connections the daemon refused, or that failed with an error.");
  c.getter<&TunnelReport::truncated>("truncated",
      "Verified connections that ended without the daemon's end of stream, so their stream may\n"
      "have been cut short.");
  c.getter<&TunnelReport::unproven>("unproven",
      "Verified connections into a daemon from before the end of stream, whose end nothing\n"
      "proved.");
  c.getter<&TunnelReport::proxy_token_mints>("proxy_token_mints",
                                              "Proxy tokens the session minted by the time the tunnel stopped.");
  // These getters go through helper functions rather than fields, so the enum and the list reach
  // Python as text and a list.
  c.getter<&stopped_of<TunnelReport>>("stopped", kStoppedDoc);
  c.getter<&ended_of<TunnelReport>>("ended", kEndedDoc);
  c.repr<&tunnel_report_repr>();
}

// Like the tunnel repr, but with upgrades in place of truncated and unproven.
std::string forward_report_repr(const PortForwardReport& r) {
  return codec::cat("PortForwardReport(served=", r.served, ", refused=", r.refused, ", upgrades=", r.upgrades,
                    ", stopped=", serve::stop_reason_text(r.stopped), ")");
}

ZZ_DEFINITION void define_forward_report(ClassDef<PortForwardReport>& c) {
  c.doc("What a stopped port-forward did.");
  c.getter<&PortForwardReport::served>("served", "Connections accepted.");
  c.getter<&PortForwardReport::refused>("refused", "Exchanges the endpoint proxy refused, a 403 or a 502 among them.");
  c.getter<&PortForwardReport::upgrades>("upgrades", "Exchanges that upgraded, a WebSocket among them.");
  c.getter<&PortForwardReport::proxy_token_mints>("proxy_token_mints",
                                                   "Proxy tokens the session minted by the time the forward stopped.");
  c.getter<&stopped_of<PortForwardReport>>("stopped", kStoppedDoc);
  c.getter<&ended_of<PortForwardReport>>("ended", kEndedDoc);
  c.repr<&forward_report_repr>();
}

// The peer shown as `host:port` text, the same format as a handle's local_address.
std::string peer_of(const ConnectionEnd& e) { return serve::socket_address_text(e.peer); }
// The kind's name is copied into an owned string, since the getter returns std::string.
std::string kind_of(const ConnectionEnd& e) { return std::string(serve::connection_end_kind_name(e.kind)); }

std::string end_repr(const ConnectionEnd& e) {
  // An absent code shows as None and a present one as Some(n), cast to unsigned so it prints as a
  // number: a close code of 1000 reads Some(1000).
  const std::string code = e.code ? codec::cat("Some(", static_cast<unsigned>(*e.code), ")") : std::string("None");
  return codec::cat("ConnectionEnd(peer=", peer_of(e), ", kind=", kind_of(e), ", code=", code, ")");
}

ZZ_DEFINITION void define_connection_end(ClassDef<ConnectionEnd>& c) {
  c.doc("A connection that didn't end clean.");
  c.getter<&peer_of>("peer", "The local client's address, `host:port`.");
  c.getter<&kind_of>("kind",
      "How it ended: `\"refused\"` (the far end refused it), `\"truncated\"` (a verified\n"
      "connection that ended without the daemon's end of stream), `\"unproven\"` (a verified\n"
      "connection into a daemon that sends none), or `\"failed\"` (an error, or cut when its\n"
      "loop stopped).");
  c.getter<&ConnectionEnd::code>("code", "The close code or the HTTP status, when the end carried one.");
  c.getter<&ConnectionEnd::detail>("detail", "The daemon's reason, the forwarder's explanation, or the error.");
  c.repr<&end_repr>();
}

}  // namespace

// Each type is built on first request from its define function.
PyTypeObject* PyClass<TunnelReport>::make_type() { return class_type<TunnelReport>(define_tunnel_report); }
PyTypeObject* PyClass<PortForwardReport>::make_type() { return class_type<PortForwardReport>(define_forward_report); }
PyTypeObject* PyClass<ConnectionEnd>::make_type() { return class_type<ConnectionEnd>(define_connection_end); }

}  // namespace zz::py
