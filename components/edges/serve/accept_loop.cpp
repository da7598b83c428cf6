#include "components/edges/serve/accept_loop.hpp"

#include <limits>
#include <map>
#include <random>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "components/edges/serve/settle.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// "task 7 panicked: <what it threw>"
std::string panic_description(std::uint64_t id, const std::exception_ptr& e) {
  std::string what = "an unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return codec::cat("task ", id, " panicked: ", what);
}

bool coin() {
  thread_local std::minstd_rand random(std::random_device{}());
  return (random() & 1) != 0;
}

asio::awaitable<void> signalled(SignalChannel::Receiver& r) { (void)co_await r.receive(); }

asio::awaitable<void> acceptable(tcp::acceptor& listener) {
  (void)co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

// The listener was bound on the context of the thread that started the loop; the loop's task may
// have been placed on another worker. Moved onto the loop's own context, so that accepting, each
// accepted socket and the work of its connection (which starts from the loop's executor) all run
// on one thread, instead of every read of every connection crossing from one thread to another.
asio::awaitable<tcp::acceptor> on_this_context(tcp::acceptor listener) {
  auto ex = co_await asio::this_coro::executor;
  if (listener.get_executor() == ex) co_return listener;
  error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) co_return listener;
  const auto fd = listener.release(ec);
  if (ec) co_return listener;
  tcp::acceptor moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);  // the loop then reports its listener failed
    co_return moved;
  }
  co_return moved;
}

template <class T>
asio::awaitable<void> any_finished(rt::JoinSet<T>& tasks) {
  co_await tasks.finished();
}

// The loop shared by tunnels and forwards: `spawn` starts a connection's task for an accepted
// socket, `settle` counts a joined task into the report. Every wait is for readiness only, so a
// branch that loses a race takes nothing with it (no connection is accepted, no result joined).
template <class T, class Report, class Spawn, class Settle>
asio::awaitable<StopReason> accept_and_drain(tcp::acceptor& listener, std::optional<std::uint32_t> max_connections,
                                             SignalChannel::Receiver& stop, SignalChannel::Receiver& cut,
                                             rt::JoinSet<T>& tasks, Report& report, Spawn spawn, Settle settle) {
  std::map<std::uint64_t, SocketAddress> open;
  auto settle_one = [&](std::pair<std::uint64_t, rt::Outcome<T>> joined) {
    SocketAddress peer;
    if (auto it = open.find(joined.first); it != open.end()) {
      peer = it->second;
      open.erase(it);
    }
    auto& outcome = joined.second;
    if (outcome.is_cancelled()) {
      settle(report, joined.first, peer, Result<T>(fail(cut_connection_error())));
    } else if (outcome.is_panic()) {
      settle(report, joined.first, peer,
             Result<T>(fail(abnormal_end_error(panic_description(joined.first, outcome.panic_payload())))));
    } else {
      settle(report, joined.first, peer, Result<T>(std::move(outcome).value()));
    }
  };

  error_code ec;
  listener.non_blocking(true, ec);
  StopReason reason = StopStopped{};
  for (;;) {
    if (max_connections && report.served >= *max_connections) {
      reason = StopLimit{};
      break;
    }
    if (stop.ready()) {
      reason = StopStopped{};
      break;
    }
    if (auto joined = tasks.try_join_next_with_id()) {
      settle_one(std::move(*joined));
      continue;
    }
    tcp::endpoint peer;
    tcp::socket socket = listener.accept(peer, ec);
    if (!ec) {
      ++report.served;
      open.emplace(spawn(tasks, std::move(socket)), peer);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      reason = StopListenerFailed{codec::cat("the local listener stopped accepting: ", ec.message())};
      break;
    }
    if (tasks.empty()) {
      (void)co_await (signalled(stop) || acceptable(listener));
    } else {
      (void)co_await (signalled(stop) || any_finished(tasks) || acceptable(listener));
    }
  }

  bool cut_done = false;
  auto act_on_cut = [&] {
    if (!cut_done && cut.ready()) {
      cut_done = true;
      tasks.abort_all();
    }
  };
  for (;;) {
    // The two branches in a random order each time, so finishing connections cannot starve the cut.
    const bool cut_first = coin();
    if (cut_first) act_on_cut();
    if (auto joined = tasks.try_join_next_with_id()) {
      settle_one(std::move(*joined));
      continue;
    }
    if (!cut_first) act_on_cut();
    if (tasks.empty()) break;
    if (cut_done) {
      co_await tasks.finished();
    } else {
      (void)co_await (signalled(cut) || any_finished(tasks));
    }
  }
  co_return reason;
}

// A connection's task: its body, then, when the loop cut it, that cut as its end whatever the body
// made of the cancellation (a failed read, a failed exchange, an early end). A body that stops at
// the cut itself ends the task cancelled, which the loop settles as cut.
template <class T, class MarkCut>
asio::awaitable<T> connection_task(asio::awaitable<T> body, MarkCut mark_cut) {
  T result = co_await std::move(body);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) mark_cut(result);
  co_return result;
}

void mark_tunnel_cut(ConnectionOutcome& outcome) { outcome = OutcomeFailed{cut_connection_error()}; }

void mark_forward_cut(Result<ForwardConnectionRecord>& result) {
  if (result) result->failure = cut_connection_error();
}

}  // namespace

asio::awaitable<TunnelReport> serve_tunnel(tcp::acceptor listener, std::shared_ptr<const TunnelTarget> target,
                                           std::optional<std::uint32_t> max_connections, SignalChannel::Receiver stop,
                                           SignalChannel::Receiver cut) {
  listener = co_await on_this_context(std::move(listener));
  TunnelReport report;
  rt::JoinSet<ConnectionOutcome> tasks;
  auto spawn = [&target](rt::JoinSet<ConnectionOutcome>& set, tcp::socket socket) {
    return set.spawn(connection_task(pump_tunnel_connection(std::move(socket), target), mark_tunnel_cut));
  };
  auto settle = [](TunnelReport& r, std::uint64_t, const SocketAddress& peer, Result<ConnectionOutcome> result) {
    if (!result) {
      settle_tunnel_connection(r, peer, OutcomeFailed{std::move(result).error()});
    } else {
      settle_tunnel_connection(r, peer, std::move(*result));
    }
  };
  report.stopped = co_await accept_and_drain(listener, max_connections, stop, cut, tasks, report, spawn, settle);
  report.proxy_token_mints = target->session->mint_count();
  error_code ignored;
  listener.close(ignored);
  co_return report;
}

asio::awaitable<Result<PortForwardReport>> serve_port_forward(tcp::acceptor listener, ForwardConfig config,
                                                              net::HttpClientOptions client_options, net::TlsContext tls,
                                                              std::optional<std::uint32_t> max_connections,
                                                              SignalChannel::Receiver stop, SignalChannel::Receiver cut) {
  // No redirects are followed (the client never does), and no place in line: every connection of
  // the forward is a stream of its own.
  listener = co_await on_this_context(std::move(listener));
  client_options.pool.max_exchanges_per_origin = std::numeric_limits<std::size_t>::max();
  client_options.request_timeout = net::kNoTimeout;
  auto ex = rt::shared_runtime().executor();
  auto client = tls ? net::NetResult<net::HttpClient>(net::HttpClient::create_sharing_tls(ex, std::move(client_options), std::move(tls)))
                    : net::HttpClient::create(ex, std::move(client_options));
  if (!client) {
    error_code ignored;
    listener.close(ignored);
    co_return fail(ErrorKind::Unexpected, codec::cat("could not build the forwarder's HTTP client: ", client.error().text));
  }
  PortForwardReport report;
  using Task = Result<ForwardConnectionRecord>;
  rt::JoinSet<Task> tasks;
  // Each connection's events, kept here too: a task dropped at the cut still counts what it did.
  std::map<std::uint64_t, std::shared_ptr<ExchangeLedger>> ledgers;
  auto spawn = [&config, &client, &ledgers](rt::JoinSet<Task>& set, tcp::socket socket) {
    auto ledger = std::make_shared<ExchangeLedger>();
    const auto id = set.spawn(
        connection_task(serve_forward_connection(std::move(socket), config, *client, ledger), mark_forward_cut));
    ledgers.emplace(id, std::move(ledger));
    return id;
  };
  auto settle = [&ledgers](PortForwardReport& r, std::uint64_t id, const SocketAddress& peer, Result<Task> result) {
    std::shared_ptr<ExchangeLedger> ledger;
    if (auto it = ledgers.find(id); it != ledgers.end()) {
      ledger = std::move(it->second);
      ledgers.erase(it);
    }
    if (result) {
      settle_forward_connection(r, peer, std::move(*result));
    } else if (ledger) {
      // A task that ended without its record (cut or abnormally): what it recorded, then why.
      settle_forward_connection(r, peer, ForwardConnectionRecord{ledger->take(), std::move(result).error()});
    } else {
      settle_forward_connection(r, peer, Task(fail(std::move(result).error())));
    }
  };
  report.stopped = co_await accept_and_drain(listener, max_connections, stop, cut, tasks, report, spawn, settle);
  report.proxy_token_mints = config.session->mint_count();
  error_code ignored;
  listener.close(ignored);
  co_return report;
}

}  // namespace zz::serve
