// Endpoint-proxy credentials: CreateZizorirAuthToken for a VM and a list of guest ports. The answer
// carries a live credential, so no message ever quotes its body or its values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/session_port.hpp"
#include "platform/json/read_error.hpp"

namespace zz::control {

struct AllowedPort {
  struct Port {
    std::uint16_t port;
  };
  struct Range {
    std::uint16_t start;
    std::uint16_t end;
  };
  struct AllPorts {};
  std::variant<Port, Range, AllPorts> value;
};

// The credential (the "X-aws-proxy-auth" value, unchanged) and the client's daemon port.
struct MintedToken {
  std::string credential;
  std::uint16_t daemon_port = 0;
};

inline constexpr std::uint32_t kTokenLifetimeMinutes = 60;

// {"expirationInMinutes":60,"allowedPorts":[...]}, entries in the caller's order.
std::string write_auth_token_body(const std::vector<AllowedPort>& ports);

// The read error of an answer that does not read: it names the reader's complaint without the
// value it found, and the body only by its size.
Error auth_token_read_error(std::string_view body, json::ReadError cause);

// Checks the id and every entry locally, then mints under the retry schedule.
boost::asio::awaitable<Result<MintedToken>> create_zizorir_auth_token(const ControlPlaneClient& client,
                                                                      std::string id,
                                                                      std::vector<AllowedPort> ports);

// "X-aws-proxy-auth" with the credential and "X-aws-proxy-port" with the daemon port in decimal.
ProxyHeaders proxy_headers_of(const MintedToken& token);

}  // namespace zz::control
