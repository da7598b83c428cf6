/*
 * Binds a listener for a tunnel or a port forward, then hands it to a detached coroutine that runs
 * the serving loop and records the result in the shared outcome. bind_and_read binds on the shared
 * runtime's executor and reads back the real local address, so the handle reports the port the
 * system chose. spawn_loop makes the stop and cut one-shot channels, keeps their senders in the
 * new handle and passes the receivers to the loop, whose task holds the outcome but not the
 * handle. A binding error returns before anything is spawned.
 */
#include "components/edges/serve/serve_start.hpp"

#include "components/edges/serve/accept_loop.hpp"
#include "components/edges/serve/listen_address.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Bound {
  tcp::acceptor listener;
  SocketAddress address;
};

// Fails with the error of whichever step failed. On success the address carries the bound port,
// not a 0 that may have been asked for.
Result<Bound> bind_and_read(const SocketAddress& listen_address) {
  auto listener = bind_local_listener(rt::shared_runtime().executor(), listen_address);
  if (!listener) return fail(std::move(listener).error());
  auto address = listener_local_address(*listener);
  if (!address) return fail(std::move(address).error());
  return Bound{std::move(*listener), *address};
}

// Loop is a callable taking the two receivers and the outcome and returning the awaitable to run.
// The handle is filled in before the spawn, and the task is detached, so its end is seen only
// through the outcome's done flag.
template <class Report, class Loop>
std::shared_ptr<ServeHandle<Report>> spawn_loop(SocketAddress address, Loop loop) {
  auto [stop_tx, stop_rx] = SignalChannel::make();
  auto [cut_tx, cut_rx] = SignalChannel::make();
  auto handle = std::make_shared<ServeHandle<Report>>();
  handle->local_address = address;
  handle->stop_signal.emplace(std::move(stop_tx));
  handle->cut_signal.emplace(std::move(cut_tx));
  rt::spawn(loop(std::move(stop_rx), std::move(cut_rx), handle->outcome)).detach();
  return handle;
}

asio::awaitable<void> run_tunnel_loop(tcp::acceptor listener, std::shared_ptr<const TunnelTarget> target,
                                      std::optional<std::uint32_t> max_connections, SignalChannel::Receiver stop,
                                      SignalChannel::Receiver cut, std::shared_ptr<ServeOutcome<TunnelReport>> outcome) {
  // serve_tunnel yields a report and never an error, so a tunnel's outcome always holds the
  // success branch.
  auto serving = serve_tunnel(std::move(listener), std::move(target), max_connections, std::move(stop), std::move(cut));
  TunnelReport report = co_await std::move(serving);
  outcome->record(std::move(report));
}

asio::awaitable<void> run_forward_loop(tcp::acceptor listener, ForwardConfig config, net::HttpClientOptions options,
                                       net::TlsContext tls, std::optional<std::uint32_t> max_connections, SignalChannel::Receiver stop,
                                       SignalChannel::Receiver cut,
                                       std::shared_ptr<ServeOutcome<PortForwardReport>> outcome) {
  auto serving = serve_port_forward(std::move(listener), std::move(config), std::move(options), std::move(tls), max_connections,
                                    std::move(stop), std::move(cut));
  // The forward loop can fail as a whole, and that error is stored as the outcome in place of a
  // report.
  Result<PortForwardReport> report = co_await std::move(serving);
  outcome->record(std::move(report));
}

}  // namespace

Result<std::shared_ptr<PortForwardHandle>> start_port_forward_loop(ForwardConfig config,
                                                                   net::HttpClientOptions client_options,
                                                                   net::TlsContext tls,
                                                                   std::optional<std::uint32_t> max_connections) {
  auto bound = bind_and_read(config.local_address);
  if (!bound) return fail(std::move(bound).error());
  // Holding the move-only acceptor behind a shared pointer keeps the lambda copyable. The lambda
  // moves the acceptor out when called, so it works only for the single call spawn_loop makes.
  auto listener = std::make_shared<tcp::acceptor>(std::move(bound->listener));
  auto shared_config = std::make_shared<ForwardConfig>(std::move(config));
  auto options = std::make_shared<net::HttpClientOptions>(std::move(client_options));
  return spawn_loop<PortForwardReport>(bound->address, [listener, shared_config, options, tls, max_connections](
                                                           SignalChannel::Receiver stop, SignalChannel::Receiver cut,
                                                           std::shared_ptr<ServeOutcome<PortForwardReport>> outcome) {
    // The config and options are copied out of their shared holders, and tls is copied from the
    // capture; only the acceptor is moved.
    return run_forward_loop(std::move(*listener), *shared_config, *options, tls, max_connections, std::move(stop),
                            std::move(cut), std::move(outcome));
  });
}

Result<std::shared_ptr<TunnelHandle>> start_tunnel_loop(SocketAddress listen_address,
                                                        std::shared_ptr<const TunnelTarget> target,
                                                        std::optional<std::uint32_t> max_connections) {
  auto bound = bind_and_read(listen_address);
  if (!bound) return fail(std::move(bound).error());
  // Same move-only acceptor holder as the forward; the target pointer is shared as is with the
  // loop and every connection it serves.
  auto listener = std::make_shared<tcp::acceptor>(std::move(bound->listener));
  return spawn_loop<TunnelReport>(bound->address, [listener, target, max_connections](
                                                      SignalChannel::Receiver stop, SignalChannel::Receiver cut,
                                                      std::shared_ptr<ServeOutcome<TunnelReport>> outcome) {
    return run_tunnel_loop(std::move(*listener), target, max_connections, std::move(stop), std::move(cut),
                           std::move(outcome));
  });
}

}  // namespace zz::serve
