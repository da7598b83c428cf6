/*
 * Reads the HTTPS proxy from an environment lookup, tests hosts against a NO_PROXY list, and opens
 * TLS through a proxy tunnel. https_proxy_from turns the variables into ProxySettings.
 * bypasses_proxy matches a host against the list. connect_tls_via_proxy builds the CONNECT request
 * and hands connect_exchange to connect_tls_through as the TcpPrelude, which runs on the proxy's
 * socket. connect_exchange reads the proxy's answer only up to the blank line, so the tunnel's
 * first bytes stay unread.
 */
#include "platform/net/proxy.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/codec/ascii.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Curl's default for a proxy address without a port.
constexpr std::uint16_t kDefaultProxyPort = 1080;
// Bounds the answer's head: the check runs before each one-byte read, so the head never grows past
// this many bytes.
constexpr std::size_t kMaxConnectAnswer = 16 * 1024;

// The lowercase name is tried first. An empty value counts as unset, so an empty https_proxy falls
// through to HTTPS_PROXY.
std::optional<std::string> first_set(const EnvLookup& env, std::string_view lower, std::string_view upper) {
  for (std::string_view name : {lower, upper}) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// A host holding a colon is taken as an IPv6 literal and bracketed: host "::1" with port 443 gives
// "[::1]:443", while "example.com" gives "example.com:443".
std::string authority(const ConnectTarget& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  return codec::cat(v6 ? "[" : "", t.host, v6 ? "]" : "", ":", static_cast<unsigned>(t.port));
}

// The proxy's answer to CONNECT, read a byte at a time so that nothing of the tunnel is consumed.
asio::awaitable<NetResult<void>> connect_exchange(tcp::socket& socket, std::string request, std::string proxy,
                                                  std::string target) {
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  // A failed write is reported as a Connect error naming the proxy.
  if (wec) co_return unexpected(net_error(NetErrorKind::Connect, codec::cat("the proxy ", proxy, ": ", wec.message())));
  std::string head;
  // Stops at the first "\r\n\r\n", the end of the answer's head.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxConnectAnswer) {
      co_return unexpected(net_error(NetErrorKind::Protocol, codec::cat("the proxy ", proxy, " sent an over-long answer to CONNECT")));
    }
    char c;
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    // An error and a zero-byte read both mean the proxy closed the connection before answering.
    if (rec || n == 0) {
      co_return unexpected(net_error(NetErrorKind::Connect, codec::cat("the proxy ", proxy, " closed the connection before "
                                                                       "answering CONNECT to ", target)));
    }
    head.push_back(c);
  }
  // "HTTP/1.1 200 Connection established"
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0 || head[8] != ' ') {
    co_return unexpected(net_error(NetErrorKind::Protocol, codec::cat("the proxy ", proxy, "'s answer to CONNECT is not HTTP")));
  }
  const std::string status = head.substr(9, 3);
  // Any 2xx opens the tunnel. "HTTP/1.1 407 ..." ends here as a refusal carrying "HTTP 407".
  if (status[0] != '2') {
    co_return unexpected(net_error(NetErrorKind::Connect, codec::cat("the proxy ", proxy, " refused a tunnel to ", target,
                                                                     ": HTTP ", status)));
  }
  co_return NetResult<void>();
}

}  // namespace

NetResult<std::optional<ProxySettings>> https_proxy_from(const EnvLookup& env) {
  auto configured = first_set(env, "https_proxy", "HTTPS_PROXY");
  if (!configured) return std::optional<ProxySettings>();
  std::string text = *configured;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return unexpected(net_error(NetErrorKind::InvalidUrl, codec::cat("HTTPS_PROXY is not a URL: ", parsed.error().message())));
  }
  boost::urls::url u(*parsed);
  if (codec::ascii_lower(u.scheme()) != "http") {
    return unexpected(net_error(NetErrorKind::InvalidUrl,
                                codec::cat("HTTPS_PROXY names a ", std::string_view(u.scheme()), ":// proxy; only http:// proxies are supported")));
  }
  ProxySettings settings;
  // The credentials become a Basic header and are taken out of the URL before it is parsed as an
  // address, so they travel only in Proxy-Authorization.
  if (u.has_userinfo()) {
    settings.authorization = codec::cat("Basic ", codec::base64_encode(codec::cat(u.user(), ":", u.password())));
    u.remove_userinfo();
  }
  const bool default_port = !u.has_port();
  if (default_port) u.set_port_number(kDefaultProxyPort);
  auto address = parse_url(u.buffer());
  if (!address) return unexpected(net_error(NetErrorKind::InvalidUrl, codec::cat("HTTPS_PROXY: ", address.error().text)));
  settings.proxy = {address->host, address->port};
  // No NO_PROXY means an empty list, which exempts nothing.
  settings.no_proxy = first_set(env, "no_proxy", "NO_PROXY").value_or("");
  return std::optional<ProxySettings>(std::move(settings));
}

NetResult<std::optional<ProxySettings>> https_proxy_from_environment() {
  return https_proxy_from([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

// Walks the comma list one trimmed entry at a time. For "localhost, .Example.com:8080" and host
// "a.example.com", the second entry loses its port and leading dot and is lowercased to
// "example.com". The host ends with it after a '.', so the result is true. The dot test keeps
// "badexample.com" from matching.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  const std::string h = codec::ascii_lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = codec::trim_blanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    // "[::1]:80" becomes "::1": the brackets mark where the port starts.
    if (!entry.empty() && entry.front() == '[') {
      entry.remove_prefix(1);
      entry = entry.substr(0, entry.find(']'));
    } else if (entry.find(':') == entry.rfind(':')) {
      entry = entry.substr(0, entry.find(':'));  // "host:port"; an IPv6 literal has several colons
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    // Entries left empty, from ",," or a lone ".", are skipped.
    if (entry.empty()) continue;
    const std::string e = codec::ascii_lower(entry);
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

asio::awaitable<NetResult<ByteStream>> connect_tls_via_proxy(asio::any_io_executor ex, ProxySettings proxy,
                                                             ConnectTarget target, TlsContext tls,
                                                             std::chrono::milliseconds timeout) {
  const std::string where = authority(target);
  // The tunnel's authority serves both as the CONNECT target and as the Host value.
  std::string request = codec::cat("CONNECT ", where, " HTTP/1.1\r\nHost: ", where, "\r\n");
  if (proxy.authorization) request += codec::cat("Proxy-Authorization: ", *proxy.authorization, "\r\n");
  request += "\r\n";
  // The prelude keeps its own copy of the request and names. The proxy's authority is used only in
  // error messages.
  TcpPrelude prelude = [request = std::move(request), name = authority(proxy.proxy), where](tcp::socket& socket) {
    return connect_exchange(socket, request, name, where);
  };
  co_return co_await connect_tls_through(std::move(ex), proxy.proxy, std::move(prelude), std::move(target),
                                         std::move(tls), timeout);
}

}  // namespace zz::net
