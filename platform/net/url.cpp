/*
 * Parses an absolute URL with Boost.URL and reduces it to the lower-cased scheme, the host, the
 * port and the request target that Url carries. Url's methods then rebuild the Host header text,
 * the pool key and the path and query halves from those fields. parse_url_of_schemes does the work
 * for any pair of plain and secure schemes, and parse_url fixes that pair to http and https. Every
 * refusal goes through bad, which tags it InvalidUrl and quotes the input.
 */
#include "platform/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::net {
namespace {

NetError bad(std::string_view kind, std::string_view text, std::string_view why) {
  return net_error(NetErrorKind::InvalidUrl, codec::cat("invalid ", kind, " ", codec::quote(text), ": ", why));
}

}  // namespace

std::string Url::host_header() const {
  std::string out = is_ipv6_literal() ? codec::cat("[", host, "]") : host;
  std::uint16_t default_port = is_https() ? 443 : 80;
  // For example, https on port 8443 gives "host:8443", while http on port 80 gives only "host".
  if (port != default_port) out += codec::cat(":", static_cast<unsigned>(port));
  return out;
}

std::string Url::origin() const {
  std::string h = is_ipv6_literal() ? codec::cat("[", host, "]") : host;
  return codec::cat(scheme, "://", h, ":", static_cast<unsigned>(port));
}

std::string Url::path() const { return target.substr(0, target.find('?')); }

std::string Url::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

NetResult<Url> parse_url_of_schemes(std::string_view text, std::string_view plain, std::string_view secure,
                                    std::string_view kind) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // parse_absolute_uri refuses fragments; retry with the general form so that they can be dropped.
    auto general = boost::urls::parse_uri(text);
    if (!general) return unexpected(bad(kind, text, general.error().message()));
    parsed = general;
  }
  const boost::urls::url_view& u = *parsed;
  Url url;
  url.scheme = codec::ascii_lower(u.scheme());
  if (url.scheme != plain && url.scheme != secure) {
    return unexpected(bad(kind, text, codec::cat("the scheme must be ", plain, " or ", secure)));
  }
  if (u.has_userinfo()) return unexpected(bad(kind, text, "user info is not allowed"));
  if (!u.has_authority() || u.encoded_host().empty()) return unexpected(bad(kind, text, "it has no host"));
  // IPv4 addresses and registered names take the default branch.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6: url.host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipvfuture: return unexpected(bad(kind, text, "unsupported IP literal"));
    default: {
      std::string_view encoded = u.encoded_host();
      // A percent-encoded host is refused rather than decoded.
      if (encoded.find('%') != std::string_view::npos) return unexpected(bad(kind, text, "percent-encoded host"));
      url.host = codec::ascii_lower(encoded);
    }
  }
  if (u.has_port()) {
    // port_number() wraps values above 65535, so the digits are read here.
    std::string_view digits = u.port();
    unsigned long value = 0;
    // The loop stops once the value passes 65535, so it cannot overflow. "70000", "0", an empty
    // port and more than five digits (even "000080") are all refused.
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (digits.empty() || digits.size() > 5 || value == 0 || value > 65535) return unexpected(bad(kind, text, "invalid port"));
    url.port = static_cast<std::uint16_t>(value);
  } else {
    url.port = url.scheme == secure ? 443 : 80;
  }
  url.target = u.encoded_path();
  if (url.target.empty()) url.target.push_back('/');
  if (url.target.front() != '/') return unexpected(bad(kind, text, "the path must start with /"));
  if (u.has_query()) url.target += codec::cat("?", std::string_view(u.encoded_query()));
  return url;
}

NetResult<Url> parse_url(std::string_view text) { return parse_url_of_schemes(text, "http", "https", "URL"); }

}  // namespace zz::net
