/*
 * Pure rules the forwarder applies to each request and its answer, with no I/O. They check the
 * Host header against the accepted socket's address, cap an announced Content-Length, take the
 * path out of an origin-form or absolute target, and refuse transfer codings other than chunked.
 * They also build the endpoint URL, strip hop-by-hop headers and word the forwarder's own
 * refusals. Several of them ignore a header whose value holds bytes outside visible ASCII.
 */
#include "components/edges/serve/forward_rules.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::serve {
namespace {

// What an HTTP library will show of a header value as text: tab and 0x20..0x7e only.
bool visible_ascii(std::string_view value) {
  // Any other byte makes the value unreadable. The Host check then sees that value as empty, and
  // the Content-Length and Connection checks skip the header.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_loopback(const boost::asio::ip::address& a) {
  // Any 127.x.x.x address counts for IPv4, but for IPv6 only ::1 does, compared exactly.
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<std::uint16_t> port_digits(std::string_view digits) {
  // At most five digits keeps value below 100000, so the arithmetic cannot overflow. For example,
  // "65536" passes the length test but fails the range check, and "08080" parses as 8080.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool host_names_local_forward(const net::Headers& request_headers, const SocketAddress& local_address) {
  std::vector<std::string_view> values;
  for (const auto& f : request_headers) {
    // Every Host header is counted, an unreadable one as empty, so two Host headers fail the count
    // below even when one of them is unreadable.
    if (net::header_name_equals(f.name, "host")) values.push_back(visible_ascii(f.value) ? std::string_view(f.value) : "");
  }
  if (values.size() != 1) return false;
  const std::string_view text = values[0];
  auto authority = boost::urls::parse_authority(text);
  // Userinfo is refused both as parsed and by a raw search for '@' in the text.
  if (!authority || authority->has_userinfo() || text.find('@') != std::string_view::npos) return false;
  std::uint16_t port = 80;
  if (authority->has_port()) {
    auto named = port_digits(authority->port());
    if (!named) return false;
    port = *named;
  } else if (std::string_view(authority->encoded_host_and_port()) != text) {
    return false;
  }
  // Host "localhost:8080" can only pass on a connection accepted at port 8080.
  if (port != local_address.port()) return false;
  std::string_view host = authority->encoded_host();
  const auto local = local_address.address();
  // localhost, in any letter case, is accepted only when the connection arrived on a loopback
  // address.
  if (host.size() == 9 && codec::ascii_lower(host) == "localhost") return is_loopback(local);
  // A bracketed IPv6 literal such as "[::1]" loses its brackets before it is parsed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto named = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (is_loopback(local)) return is_loopback(named);
  return named.is_v4() == local.is_v4() && named == local;
}

bool announces_body_over_limit(const net::Headers& request_headers) {
  for (const auto& f : request_headers) {
    if (!net::header_name_equals(f.name, "content-length") || !visible_ascii(f.value)) continue;
    std::string_view v = f.value;
    // A single leading '+' is allowed. An empty value is skipped.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) continue;
    std::uint64_t n = 0;
    bool number = true;
    for (char c : v) {
      // The check before each digit stops n*10+9 from passing 2^64-1. Such a long value counts as
      // no number and is not refused here.
      if (c < '0' || c > '9' || n > (~std::uint64_t{0} - 9) / 10) {
        number = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // One over-limit value among several Content-Length headers is enough to refuse the request.
    if (number && n > FORWARD_BODY_LIMIT) return true;
  }
  return false;
}

std::string request_path_and_query(std::string_view target) {
  // An origin-form target is returned unchanged, query included.
  if (!target.empty() && target.front() == '/') return std::string(target);
  // An absolute target (a request meant for a proxy) carries its path after its authority. The
  // authority form of CONNECT ("host:port") and the asterisk form of OPTIONS ("*") carry no path.
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute || !absolute->has_authority()) return "/";
  std::string out(absolute->encoded_path());
  if (out.empty()) out.push_back('/');
  if (absolute->has_query()) out += codec::cat("?", std::string_view(absolute->encoded_query()));
  return out;
}

bool uses_other_transfer_coding(const net::Headers& request_headers) {
  for (const auto& f : request_headers) {
    if (!net::header_name_equals(f.name, "transfer-encoding")) continue;
    // Each comma-separated coding is trimmed, and empty entries are ignored. So "chunked" alone
    // passes, while "gzip, chunked" is refused.
    for (std::string_view rest = f.value; !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string_view coding = codec::trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!coding.empty() && !net::header_name_equals(coding, "chunked")) return true;
    }
  }
  return false;
}

std::string forward_endpoint_url(std::string_view endpoint, std::string_view path_and_query) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string base = endpoint.substr(0, 8) == "https://" || endpoint.substr(0, 7) == "http://"
                         ? std::string(endpoint)
                         : codec::cat("https://", endpoint);
  // A path without a leading slash gets one put in front.
  if (!path_and_query.empty() && path_and_query.front() == '/') return codec::cat(base, path_and_query);
  return codec::cat(base, "/", path_and_query);
}

void strip_hop_by_hop_headers(net::Headers& headers, bool keep_upgrade) {
  // Only names that are valid HTTP tokens are collected from the Connection values. Each collected
  // name is then removed as a header.
  std::vector<std::string> listed;
  for (const auto& f : headers) {
    if (!net::header_name_equals(f.name, "connection") || !visible_ascii(f.value)) continue;
    std::string_view rest = f.value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view token = codec::trim_blanks(rest.substr(0, comma));
      if (net::is_http_token(token)) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : listed) {
    // For an upgrade, Upgrade survives even when Connection lists it.
    if (keep_upgrade && net::header_name_equals(name, "upgrade")) continue;
    headers.remove(name);
  }
  for (std::string_view name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade"}) {
    // Connection is kept here only so that the set below can overwrite it.
    if (keep_upgrade && (name == "connection" || name == "upgrade")) continue;
    headers.remove(name);
  }
  // Whatever Connection value arrived is replaced by exactly "upgrade".
  if (keep_upgrade) headers.set("connection", "upgrade");
}

bool never_forwarded(std::string_view name) {
  // The client's Host and framing headers never travel, and neither do the two proxy headers.
  // Proxy headers reach the guest request only from the session's own minted set.
  for (std::string_view n : {"X-aws-proxy-auth", "X-aws-proxy-port", "host", "transfer-encoding", "content-length"}) {
    if (net::header_name_equals(name, n)) return true;
  }
  return false;
}

std::optional<std::string> endpoint_refusal_text(unsigned status, std::uint16_t guest_port) {
  const unsigned port = guest_port;
  switch (status) {
    case 401:
      return std::string(
          "the endpoint proxy rejected the credential (401). On a long-lived tunnel this usually means a minted token "
          "expired without being refreshed; the mint count is the observable that says whether a refresh happened.");
    case 403:
      return codec::cat("the endpoint proxy refused the request for port ", port,
                        " (403 Access to port denied): the minted token's scope does not cover it. Nothing was wrong "
                        "with the guest \xe2\x80\x94 the credential never authorized this port.");
    case 502:
      return codec::cat("the endpoint proxy reached the VM and found nothing listening on port ", port,
                        " (502). The credential is correct and the scope covers the port, so this is a dead server in "
                        "the guest rather than an auth problem.");
    default: return std::nullopt;
  }
}

// Examples: 404 stays 404, while 0 or 1000 becomes 502.
unsigned forward_error_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

}  // namespace zz::serve
