// What serving a local port records: how each connection ended, why a loop stopped accepting, and
// the reports of a stopped tunnel or port forward. Plain values: a copy owns its texts and lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "components/core/prelude/error.hpp"

namespace zz::serve {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// "127.0.0.1:8080", "[::1]:8080".
std::string socket_address_text(const SocketAddress& address);

// How a listed connection ended: "refused", "truncated", "unproven", "failed".
enum class ConnectionEndKind : std::uint8_t { Refused, Truncated, Unproven, Failed };
std::string_view connection_end_kind_name(ConnectionEndKind kind);

struct ConnectionEnd {
  SocketAddress peer;
  ConnectionEndKind kind = ConnectionEndKind::Failed;
  std::optional<std::uint16_t> code;  // a refused tunnel's close code, a refused exchange's status
  std::string detail;
  friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};

struct StopStopped {
  friend bool operator==(const StopStopped&, const StopStopped&) = default;
};
struct StopLimit {
  friend bool operator==(const StopLimit&, const StopLimit&) = default;
};
struct StopListenerFailed {
  std::string reason;
  friend bool operator==(const StopListenerFailed&, const StopListenerFailed&) = default;
};
using StopReason = std::variant<StopStopped, StopLimit, StopListenerFailed>;

// "stopped", "limit", "listener-failed: <reason>".
std::string stop_reason_text(const StopReason& reason);

struct TunnelReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;  // refused or failed connections, cut ones included
  std::uint32_t truncated = 0;
  std::uint32_t unproven = 0;
  std::uint64_t proxy_token_mints = 0;
  StopReason stopped;
  std::vector<ConnectionEnd> ended;
  friend bool operator==(const TunnelReport&, const TunnelReport&) = default;
};

struct PortForwardReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;  // refused exchanges, any number per connection
  std::uint32_t upgrades = 0;
  std::uint64_t proxy_token_mints = 0;
  StopReason stopped;
  std::vector<ConnectionEnd> ended;
  friend bool operator==(const PortForwardReport&, const PortForwardReport&) = default;
};

// How one tunnelled connection ended.
struct OutcomeClean {};
struct OutcomeRefused {
  std::uint16_t code = 0;
  std::string reason;
};
struct OutcomeTruncated {};
struct OutcomeUnproven {};
struct OutcomeFailed {
  Error error;
};
using ConnectionOutcome = std::variant<OutcomeClean, OutcomeRefused, OutcomeTruncated, OutcomeUnproven, OutcomeFailed>;

// One fact about one forwarded exchange.
enum class ExchangeKind : std::uint8_t { Forwarded, Refused };
struct ExchangeEvent {
  ExchangeKind kind = ExchangeKind::Forwarded;
  std::uint16_t status = 0;
  bool upgraded = false;  // Forwarded: the status was 101
  std::string detail;     // Refused: the forwarder's explanation
  friend bool operator==(const ExchangeEvent&, const ExchangeEvent&) = default;
};

// What one forwarded connection gives its loop.
struct ForwardConnectionRecord {
  std::vector<ExchangeEvent> events;
  std::optional<Error> failure;
};

// The same error again, without its cause: a stored outcome is answered to every reader.
Error copy_error(const Error& e);

}  // namespace zz::serve
