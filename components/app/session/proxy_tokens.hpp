// Endpoint-proxy tokens: one per session for every port it was asked for, minted inside the request
// road when none is fresh, one mint at a time, reused until it is half its lifetime old.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "platform/runtime/mutex.hpp"

namespace zz::session {

// The authToken map as the control plane answers it. It has no text form of its own: its values
// leave only as header values.
using ProxyToken = ProxyHeaders;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ProxyTokenCache {
 public:
  ProxyTokenCache(std::shared_ptr<SessionBackend> backend, std::shared_ptr<Clock> clock, std::uint16_t port,
                  TimeSpan refresh_after = kTokenRefreshAfter)
      : backend_(std::move(backend)), clock_(std::move(clock)), port_(port), refresh_after_(refresh_after) {}

  // A copy of the cached token when it covers `port` and is at most refresh_after old.
  std::optional<ProxyToken> cached(std::uint16_t port) const;
  // Forgets the token (a resume: the next request mints for the resumed VM); the count stays.
  void invalidate();
  std::uint64_t mint_count() const { return mint_count_.load(std::memory_order_acquire); }
  std::uint16_t port() const { return port_; }

  // The token covering `port`, cached or minted now. The wait for another task's mint is
  // cancellable, so a caller's deadline covers it.
  friend boost::asio::awaitable<Result<ProxyToken>> proxy_token_for_port(std::shared_ptr<ProxyTokenCache> cache,
                                                                         std::uint16_t port);

 private:
  struct Entry {
    ProxyToken token;
    std::vector<std::uint16_t> ports;  // ascending
    TimeSpan minted_at;
  };

  std::shared_ptr<SessionBackend> backend_;
  std::shared_ptr<Clock> clock_;
  std::uint16_t port_;
  TimeSpan refresh_after_;
  mutable std::shared_mutex entry_mutex_;
  std::optional<Entry> entry_;
  rt::AsyncMutex mint_lock_;
  std::atomic<std::uint64_t> mint_count_{0};
};

boost::asio::awaitable<Result<ProxyToken>> proxy_token_for_port(std::shared_ptr<ProxyTokenCache> cache,
                                                                std::uint16_t port);

// The value of the token's first key equal to "X-aws-proxy-auth" in any letter case.
Result<std::string> proxy_auth_header(const ProxyToken& token);

// The token's entries, its own port entry (if any) replaced by "X-aws-proxy-port" with `port`:
// the proxy routes by that header, so it must name the port the request goes to.
HeaderList with_proxy_port_header(const ProxyToken& token, std::uint16_t port);

// What the request road puts in front of a request for the session's own port: the proxy headers
// of a proxied session, then the bearer unless `with_bearer` is false.
boost::asio::awaitable<Result<HeaderList>> proxy_headers(DaemonSession session, bool with_bearer);
// The same when no wait is needed for them: a direct session's, or a proxied one's whose token is
// cached. None when a token must be minted first.
std::optional<HeaderList> proxy_headers_at_hand(const DaemonSession& session, bool with_bearer);

// Both proxy headers for `port`, for a caller opening its own connection; empty for a direct
// session. The token must come within the session's request timeout.
boost::asio::awaitable<Result<std::map<std::string, std::string>>> proxy_connect_headers(DaemonSession session,
                                                                                         std::uint16_t port);

// "lambda-zizorirs", "lambda-vuzevoro.authentication.<token>", "lambda-vuzevoro.port.<port>"; none
// for a direct session.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> proxy_connect_subprotocols(
    DaemonSession session, std::uint16_t port);

}  // namespace zz::session
