/*
 * Folds the end of each finished connection into counts and listed ends in a tunnel or
 * port-forward report, and builds the two errors used for connection tasks that did not end by
 * themselves.
 */
#include "components/edges/serve/settle.hpp"

#include "platform/codec/text.hpp"

namespace zz::serve {

Error cut_connection_error() { return Error(ErrorKind::Unexpected, std::string(kCutConnection)); }

Error abnormal_end_error(std::string_view description) {
  return Error(ErrorKind::Unexpected, codec::cat("the connection's task ended abnormally: ", description));
}

// Refused, truncated and unproven ends each raise their own counter and are listed. A failed
// connection is counted under refused but listed as Failed with its error message. Any other
// outcome, such as a clean end, leaves the report unchanged.
void settle_tunnel_connection(TunnelReport& report, const SocketAddress& peer, ConnectionOutcome outcome) {
  if (auto* refused = std::get_if<OutcomeRefused>(&outcome)) {
    ++report.refused;
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Refused, refused->code, std::move(refused->reason)});
  } else if (std::holds_alternative<OutcomeTruncated>(outcome)) {
    ++report.truncated;
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Truncated, std::nullopt, {}});
  } else if (std::holds_alternative<OutcomeUnproven>(outcome)) {
    ++report.unproven;
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Unproven, std::nullopt, {}});
  } else if (auto* failed = std::get_if<OutcomeFailed>(&outcome)) {
    ++report.refused;
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Failed, std::nullopt, std::move(failed->error.message)});
  }
}

void settle_forward_connection(PortForwardReport& report, const SocketAddress& peer,
                               Result<ForwardConnectionRecord> result) {
  // A connection that could not start is listed as Failed but adds to no counter.
  if (!result) {
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Failed, std::nullopt, std::move(result.error().message)});
    return;
  }
  // Each refused exchange is counted and listed with its status and detail, while an upgraded
  // exchange only raises the upgrade count. The connection's own failure, if any, is listed after
  // its refusals.
  for (ExchangeEvent& event : result->events) {
    if (event.kind == ExchangeKind::Refused) {
      ++report.refused;
      report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Refused, event.status, std::move(event.detail)});
    } else if (event.upgraded) {
      ++report.upgrades;
    }
  }
  if (result->failure) {
    report.ended.push_back(ConnectionEnd{peer, ConnectionEndKind::Failed, std::nullopt, std::move(result->failure->message)});
  }
}

}  // namespace zz::serve
