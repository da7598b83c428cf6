// An absolute http or https URL taken apart into what a connection and a request line need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/error.hpp"

namespace zz::net {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;  // the path as written (percent-encoding kept), "/" when empty, then "?query"

  bool is_https() const { return scheme == "https"; }
  bool is_ipv6_literal() const { return host.find(':') != std::string::npos; }
  // What the Host header carries: the host (bracketed if IPv6) and the port unless it is the
  // scheme's default. A request signer must use the same text.
  std::string host_header() const;
  // scheme://host:port, the key of a connection pool.
  std::string origin() const;
  std::string path() const;   // the target up to '?'
  std::string query() const;  // after '?', without it; empty when there is none
};

// Accepts only absolute http/https URLs without user info; a fragment is dropped.
NetResult<Url> parse_url(std::string_view text);

// The same for a pair of schemes of another protocol (`plain` on port 80 by default, `secure` on
// 443, as ws and wss); `kind` names the URL in a refusal ("invalid {kind} "…": …").
NetResult<Url> parse_url_of_schemes(std::string_view text, std::string_view plain, std::string_view secure,
                                    std::string_view kind);

}  // namespace zz::net
