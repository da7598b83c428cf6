// The one road every daemon call takes: a deadline over the whole send (proxy authentication
// included), the proxy headers and the bearer, the transport, and the status check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"

namespace zz::session {

// Marks a request that must not carry the agent token (only the health probes are).
inline constexpr std::string_view kTokenIntentHeader = "x-kestruns-core-token-intent";

DaemonRequest daemon_request_new(const char* method, std::string path);
DaemonRequest without_agent_token(DaemonRequest request);

// The answer (2xx, body read whole) or the error of the first step that failed.
boost::asio::awaitable<Result<DaemonResponse>> send_daemon_request(DaemonSession session, DaemonRequest request);

// A long-lived answer: the head within `silence`, then the body through `chunks`, each piece within
// `silence` of the last; no request timeout over the whole. Headers: the request's own first, then
// the proxy headers and the bearer. A non-2xx answer is the error its status stands for.
boost::asio::awaitable<Result<DaemonResponse>> send_daemon_streaming(DaemonSession session, DaemonRequest request,
                                                                      TimeSpan silence);

// Success for 200 to 299; otherwise the error the status stands for, quoting up to 512 bytes of
// the body.
Status check_daemon_status(const DaemonResponse& response, std::string_view method, std::string_view path);

}  // namespace zz::session
