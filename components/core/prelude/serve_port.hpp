// What a tunnel or a port forward needs of the daemon session it was started from. Each connection
// reads it when it opens, so a resumed VM's new endpoint is followed; the session's own proxy
// token cache and its one mint at a time serve every connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"

namespace zz::serve {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class ServeSession {
 public:
  virtual ~ServeSession() = default;
  virtual std::string endpoint() const = 0;
  virtual std::string agent_token() const = 0;
  // False for a direct session, which reaches the daemon without the endpoint proxy.
  virtual bool proxied() const = 0;
  // Proxy tokens the session has minted so far (0 for a direct session).
  virtual std::uint64_t mint_count() const = 0;
  // The endpoint proxy's three subprotocols for the daemon port; none for a direct session.
  virtual boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> tunnel_subprotocols() = 0;
  // The minted proxy headers for `port`, the last naming the port itself; empty for a direct session.
  virtual boost::asio::awaitable<Result<HeaderPairs>> forward_headers(std::uint16_t port) = 0;
};

}  // namespace zz::serve
