// One forwarded connection: the local client spoken to as an HTTP/1 server, each request passed
// on to the guest port (through the endpoint proxy, or straight to the endpoint of a direct
// session) and its answer passed back; an exchange the guest upgrades becomes a pipe of raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "components/core/prelude/serve.hpp"
#include "components/core/prelude/serve_port.hpp"
#include "components/edges/serve/local_watch.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_server.hpp"

namespace zz::serve {

inline constexpr std::chrono::seconds kExchangeTimeout{300};
inline constexpr std::chrono::seconds kForwardBodyDeadline{5};

struct ForwardConfig {
  std::shared_ptr<ServeSession> session;  // its endpoint is read when each request is formed
  std::chrono::milliseconds exchange_timeout = kExchangeTimeout;
  SocketAddress local_address;  // the listener's; each connection puts its own socket's in
  std::uint16_t guest_port = 0;
  std::chrono::milliseconds header_timeout{5000};  // of the local HTTP server
};

// The events of one connection's exchanges, held with its loop: a connection cut midway (its task
// dropped with everything in it) still counts what it did, an upgrade above all.
struct ExchangeLedger {
  std::mutex mutex;
  std::vector<ExchangeEvent> events;

  void add(ExchangeEvent event);
  std::vector<ExchangeEvent> take();
};

// What the exchanges of one connection share. Everything runs inside the connection's task, one
// exchange at a time; only the ledger, which a response body may outlive, has a lock.
struct ForwardConnectionContext {
  ForwardConfig config;
  net::HttpClient client;
  std::shared_ptr<ExchangeLedger> ledger = std::make_shared<ExchangeLedger>();
  std::optional<net::UpgradedConnection> upgrade_slot;
  bool responded = false;
  int local_socket = -1;                 // watched while an exchange waits for the guest
  std::optional<LocalGone> local_gone;  // how the local client went while it was watched
};

// Records one event of an exchange; never waits.
void send_exchange_event(ForwardConnectionContext& context, ExchangeEvent event);

// One request, answered with the guest's response, the forwarder's own explanation, or an error
// (the connection then ends without a response).
boost::asio::awaitable<net::NetResult<net::ServerResponse>> forward_request(net::ServerRequest request,
                                                                            std::shared_ptr<ForwardConnectionContext> context);

// The connection's task: its events (also kept in `ledger`), and its failure when it did not end
// clean; an Error when the accepted socket's local address cannot be read.
boost::asio::awaitable<Result<ForwardConnectionRecord>> serve_forward_connection(boost::asio::ip::tcp::socket socket,
                                                                                 ForwardConfig config,
                                                                                 net::HttpClient client,
                                                                                 std::shared_ptr<ExchangeLedger> ledger);

// The failure of a connection whose local client went while it waited for the guest.
Error local_client_went_away(LocalGone how);

}  // namespace zz::serve
