// How an accept loop counts a finished connection into its report.
#pragma once

#include <string>

#include "components/core/prelude/serve.hpp"

namespace zz::serve {

// The result of a connection task that did not end by itself.
inline constexpr std::string_view kCutConnection = "the connection was cut when its loop stopped";
Error cut_connection_error();
Error abnormal_end_error(std::string_view description);

// Counts one tunnelled connection and lists it unless it ended clean.
void settle_tunnel_connection(TunnelReport& report, const SocketAddress& peer, ConnectionOutcome outcome);

// Counts the exchanges of one forwarded connection and lists its refusals and its failure; a
// connection that could not start is listed as failed.
void settle_forward_connection(PortForwardReport& report, const SocketAddress& peer,
                               Result<ForwardConnectionRecord> result);

}  // namespace zz::serve
