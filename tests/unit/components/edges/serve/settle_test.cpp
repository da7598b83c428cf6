/*
 * Checks how finished connections are folded into serve reports. settle_tunnel_connection and
 * settle_forward_connection raise a report's counters and append one ConnectionEnd for each end
 * worth listing, in call order. The text helpers give stop reasons, end kinds and socket addresses
 * their printed forms.
 */
#include "components/edges/serve/settle.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace zz::serve {
namespace {

const SocketAddress kPeer(boost::asio::ip::make_address("127.0.0.1"), 5555);

// A clean end is neither counted nor listed, while each of the other four adds an entry. Both the
// refused and the failed end raise refused, which brings it to 2.
TEST(SettleTest, TunnelCountsAndListsEveryEndButClean) {
  TunnelReport r;
  settle_tunnel_connection(r, kPeer, OutcomeClean{});
  settle_tunnel_connection(r, kPeer, OutcomeRefused{1011, "guest down"});
  settle_tunnel_connection(r, kPeer, OutcomeTruncated{});
  settle_tunnel_connection(r, kPeer, OutcomeUnproven{});
  settle_tunnel_connection(r, kPeer, OutcomeFailed{cut_connection_error()});
  EXPECT_EQ(r.refused, 2u);
  EXPECT_EQ(r.truncated, 1u);
  EXPECT_EQ(r.unproven, 1u);
  ASSERT_EQ(r.ended.size(), 4u);
  EXPECT_EQ(r.ended[0], (ConnectionEnd{kPeer, ConnectionEndKind::Refused, 1011, "guest down"}));
  // An end without a close code keeps nullopt as its code and an empty detail.
  EXPECT_EQ(r.ended[1], (ConnectionEnd{kPeer, ConnectionEndKind::Truncated, std::nullopt, ""}));
  EXPECT_EQ(r.ended[2].kind, ConnectionEndKind::Unproven);
  EXPECT_EQ(r.ended[3], (ConnectionEnd{kPeer, ConnectionEndKind::Failed, std::nullopt,
                                       "the connection was cut when its loop stopped"}));
}

// Forwarded exchanges are not listed, but the upgraded one with status 101 raises upgrades. Each
// refused exchange is counted and listed, and the record's failure adds a third entry. A Result
// carrying an error adds a fourth, and neither failure raises refused.
TEST(SettleTest, ForwardCountsRefusedExchangesNotFailures) {
  PortForwardReport r;
  ForwardConnectionRecord rec;
  rec.events.push_back(ExchangeEvent{ExchangeKind::Forwarded, 200, false, ""});
  rec.events.push_back(ExchangeEvent{ExchangeKind::Refused, 502, false, "dead"});
  rec.events.push_back(ExchangeEvent{ExchangeKind::Refused, 502, false, "dead"});
  rec.events.push_back(ExchangeEvent{ExchangeKind::Forwarded, 101, true, ""});
  rec.failure = Error(ErrorKind::Protocol, "the local HTTP connection failed: x");
  settle_forward_connection(r, kPeer, std::move(rec));
  // When the Result carries an error rather than a record, that error's message becomes the
  // entry's detail.
  settle_forward_connection(r, kPeer, Result<ForwardConnectionRecord>(fail(abnormal_end_error("task 7 panicked"))));
  EXPECT_EQ(r.refused, 2u);
  EXPECT_EQ(r.upgrades, 1u);
  ASSERT_EQ(r.ended.size(), 4u);
  EXPECT_EQ(r.ended[0], (ConnectionEnd{kPeer, ConnectionEndKind::Refused, 502, "dead"}));
  EXPECT_EQ(r.ended[2].detail, "the local HTTP connection failed: x");
  EXPECT_EQ(r.ended[3].detail, "the connection's task ended abnormally: task 7 panicked");
}

TEST(ServeRecordsTest, TextForms) {
  EXPECT_EQ(stop_reason_text(StopStopped{}), "stopped");
  EXPECT_EQ(stop_reason_text(StopLimit{}), "limit");
  EXPECT_EQ(stop_reason_text(StopListenerFailed{"the local listener stopped accepting: x"}),
            "listener-failed: the local listener stopped accepting: x");
  EXPECT_EQ(connection_end_kind_name(ConnectionEndKind::Unproven), "unproven");
  // IPv6 addresses print in brackets before the port, and IPv4 ones print plain.
  EXPECT_EQ(socket_address_text(SocketAddress(boost::asio::ip::make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(socket_address_text(kPeer), "127.0.0.1:5555");
}

}  // namespace
}  // namespace zz::serve
