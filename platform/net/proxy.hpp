// HTTPS through a forward proxy: the proxy named by HTTPS_PROXY (unless NO_PROXY exempts the
// host) is asked with CONNECT for a tunnel, and TLS runs end to end with the origin inside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/byte_stream.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/error.hpp"
#include "platform/net/tls.hpp"

namespace zz::net {

struct ProxySettings {
  ConnectTarget proxy;                      // an http:// proxy; its connection is plain TCP
  std::optional<std::string> authorization;  // "Basic ..." from the proxy URL's user info
  std::string no_proxy;                      // NO_PROXY as written: hosts and domains, commas between
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy); None when no proxy is set (an empty
// value counts as unset). A proxy URL that cannot be used is an InvalidUrl error.
NetResult<std::optional<ProxySettings>> https_proxy_from(const EnvLookup& env);
NetResult<std::optional<ProxySettings>> https_proxy_from_environment();

// Whether NO_PROXY exempts `host`: "*", the host itself, or a domain it is under ("example.com"
// and ".example.com" both cover "a.example.com"); any ":port" in an entry is ignored.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// Opens a TLS stream to `target` through a CONNECT tunnel of `proxy`, within `timeout`.
boost::asio::awaitable<NetResult<ByteStream>> connect_tls_via_proxy(boost::asio::any_io_executor ex,
                                                                    ProxySettings proxy, ConnectTarget target,
                                                                    TlsContext tls,
                                                                    std::chrono::milliseconds timeout);

}  // namespace zz::net
