// The rules of a forwarded request, apart from any I/O: whether its Host names the local forward,
// the endpoint URL it goes to, which headers travel, and the forwarder's own answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/serve.hpp"
#include "platform/net/headers.hpp"

namespace zz::serve {

inline constexpr std::uint64_t FORWARD_BODY_LIMIT = 16 * 1024 * 1024;
inline constexpr std::string_view kHostRefusal = "the request Host must name the local forward and its port";
inline constexpr std::string_view kBodyTooLarge = "the local request body exceeds 16 MiB";
inline constexpr std::string_view kBodyTimedOut = "the local request body timed out";
inline constexpr std::string_view kBodyMalformed = "the local request body is malformed";
inline constexpr std::string_view kOtherTransferCoding =
    "the local request uses a transfer coding other than chunked, which the forward cannot pass on";
inline constexpr std::string_view kUpgradeNotAsked =
    "the guest answered 101 Switching Protocols to a request that asked for no upgrade";
inline constexpr std::string_view kUpgradeUnnamed =
    "the guest answered 101 Switching Protocols without an Upgrade header naming what it switched to";

// Whether the request's Host values name the forward at `local_address` (the address the client
// reached): exactly one value, an authority without user information, the local port, and the
// local address itself (or, on loopback, localhost or any loopback address).
bool host_names_local_forward(const net::Headers& request_headers, const SocketAddress& local_address);

// A Content-Length the request announces above the body limit: refused before the body is read.
bool announces_body_over_limit(const net::Headers& request_headers);

// The request target's path and query as sent: an absolute target's own, "/" for a target that
// carries none (empty, "host:port", "*").
std::string request_path_and_query(std::string_view target);

// A request whose Transfer-Encoding names a coding besides chunked ("gzip, chunked"): its body
// would reach the guest decoded of its chunks but still coded, with nothing saying so.
bool uses_other_transfer_coding(const net::Headers& request_headers);

// The endpoint (trailing slashes dropped, https:// put in front unless it has an http scheme),
// then the path and query.
std::string forward_endpoint_url(std::string_view endpoint, std::string_view path_and_query);

// Removes the headers the connection header lists and the hop-by-hop ones; for an upgrade the
// upgrade header stays and the connection header becomes "upgrade".
void strip_hop_by_hop_headers(net::Headers& headers, bool keep_upgrade);

// Whether a request header is never copied to the outgoing request.
bool never_forwarded(std::string_view name);

// The forwarder's explanation of an endpoint refusal (401, 403 or 502); none for other statuses.
std::optional<std::string> endpoint_refusal_text(unsigned status, std::uint16_t guest_port);

// The status the forwarder answers with: `status` when in 100..=999, else 502.
unsigned forward_error_status(unsigned status);

}  // namespace zz::serve
