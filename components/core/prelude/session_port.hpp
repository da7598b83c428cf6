// The port through which a daemon session mints its endpoint-proxy credentials. The system's
// implementation goes through the control plane; a session test hands in a fake.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"

namespace zz {

inline constexpr std::string_view kProxyAuthHeader = "X-aws-proxy-auth";
inline constexpr std::string_view kProxyPortHeader = "X-aws-proxy-port";

// The headers a request through the endpoint proxy carries: "X-aws-proxy-auth" and
// "X-aws-proxy-port".
using ProxyHeaders = std::map<std::string, std::string>;

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // A credential for the daemon port alone.
  virtual boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token() = 0;
  // A credential for the given guest ports, in the given order.
  virtual boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token_for_ports(
      std::vector<std::uint16_t> ports) = 0;
};

}  // namespace zz
