/*
 * Opens ByteStreams over TCP or TLS. Each public entry makes a fresh strand from the given
 * executor and runs the matching coroutine there through rt::await_on, so the socket, its Deadline
 * and the Deadline's close action all run on that one strand. open_socket connects under a
 * Deadline that closes the socket on expiry, and skips the resolver for an IP literal.
 * tls_on_strand then runs an optional prelude, sets SNI and name or address checks, and does the
 * handshake within the same budget. TcpImpl and TlsImpl adapt the Asio socket and SSL stream to
 * ByteStreamImpl, and adopt_tcp rewraps an already connected socket on a strand of its own.
 */
#include "platform/net/connect.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/codec/text.hpp"
#include "platform/net/deadline.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::net {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// An idle connection is reusable only if reading would block: 0 means the peer closed it, and
// unasked bytes mean a protocol state we cannot trust.
bool socket_idle(int fd) {
  char c;
  // MSG_PEEK leaves any byte in the socket for the next real read, and MSG_DONTWAIT makes the
  // probe return at once instead of blocking.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" counts as idle: n == 0 (peer closed), n > 0 (unasked bytes) and any other
  // errno all give false.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Leaves plain_socket to TcpImpl's override below, which hands out the descriptor only while the
// socket is open.
class TcpImpl final : public ByteStreamImpl {
 public:
  explicit TcpImpl(asio::any_io_executor strand) : socket_(std::move(strand)) {}
  tcp::socket& socket() { return socket_; }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void async_read_some(asio::mutable_buffer b, IoHandler h) override { socket_.async_read_some(b, std::move(h)); }
  void async_write_some(asio::const_buffer b, IoHandler h) override { socket_.async_write_some(b, std::move(h)); }
  // The half-close itself is synchronous; posting the handler with its error appended keeps it
  // from running inside the call that started the operation, as an Asio asynchronous operation
  // must.
  void async_shutdown(DoneHandler h) override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    asio::post(socket_.get_executor(), asio::append(std::move(h), ec));
  }
  // Errors from closing are dropped; pending reads and writes complete with operation_aborted.
  void close() override {
    error_code ec;
    socket_.close(ec);
  }
  bool idle_and_alive() const override {
    // const_cast only because the Asio accessors used here are not const; nothing is changed.
    auto& s = const_cast<tcp::socket&>(socket_);
    return s.is_open() && socket_idle(s.native_handle());
  }
  int plain_socket() const override {
    auto& s = const_cast<tcp::socket&>(socket_);
    return s.is_open() ? s.native_handle() : -1;
  }

 private:
  tcp::socket socket_;
};

// Does not override plain_socket, so a TLS stream reports -1 and is never driven by a blocking
// caller.
class TlsImpl final : public ByteStreamImpl {
 public:
  // ctx_ is declared before stream_, so it is built first and *ctx_ is valid when the stream is
  // constructed from it.
  TlsImpl(asio::any_io_executor strand, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(strand), *ctx_) {}
  ssl::stream<tcp::socket>& stream() { return stream_; }

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void async_write_some(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }
  // Sends TLS close_notify through the SSL stream; the TCP socket stays open.
  void async_shutdown(DoneHandler h) override { stream_.async_shutdown(std::move(h)); }
  void close() override {
    error_code ec;
    // Closes the TCP socket under TLS with no close_notify.
    stream_.lowest_layer().close(ec);
  }
  bool idle_and_alive() const override {
    auto& s = const_cast<ssl::stream<tcp::socket>&>(stream_);
    // SSL_pending counts bytes OpenSSL has already decrypted and buffered; those never show in a
    // socket peek, so both checks are needed.
    return s.lowest_layer().is_open() && SSL_pending(s.native_handle()) == 0 &&
           socket_idle(s.lowest_layer().native_handle());
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream, which refers to it
  ssl::stream<tcp::socket> stream_;
};

std::string where(const ConnectTarget& t) {
  std::string host = t.host.find(':') != std::string::npos ? codec::cat("[", t.host, "]") : t.host;
  return codec::cat(host, ":", static_cast<unsigned>(t.port));
}

NetError timed_out(const ConnectTarget& t, std::chrono::milliseconds timeout) {
  // With a 5000 ms timeout: "connecting to [::1]:443 timed out after 5000 ms".
  return net_error(NetErrorKind::Timeout, codec::cat("connecting to ", where(t), " timed out after ",
                                                      static_cast<std::int64_t>(timeout.count()), " ms"));
}

// Resolves and connects `socket` (already bound to the running strand), under `deadline`.
asio::awaitable<NetResult<void>> open_socket(tcp::socket& socket, const ConnectTarget& t, Deadline& deadline,
                                             std::chrono::milliseconds timeout) {
  // Computed once, so the resolve and the connect share one deadline, and the re-arming after the
  // resolve keeps the same point.
  auto at = std::chrono::steady_clock::now() + timeout;
  auto connected = [&](error_code cec) -> NetResult<void> {
    // Checked before the connect error: when the watchdog closed the socket, the resulting error
    // is reported as a timeout. On success the deadline stays armed; the caller decides when to
    // disarm it.
    if (deadline.expired()) return unexpected(timed_out(t, timeout));
    if (cec) {
      deadline.disarm();
      return unexpected(net_error(NetErrorKind::Connect, codec::cat("could not connect to ", where(t), ": ", cec.message())));
    }
    // Disables Nagle's delay of small writes; a failure here is ignored and the connection still
    // counts as made.
    socket.set_option(tcp::no_delay(true), cec);
    return {};
  };
  // An address needs no resolver: the lookup (a thread hop and an allocation or two) is skipped.
  error_code not_literal;
  const asio::ip::address literal = asio::ip::make_address(t.host, not_literal);
  // No error means the host is an IPv4 or IPv6 literal.
  if (!not_literal) {
    deadline.arm(at, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [cec] = co_await socket.async_connect(tcp::endpoint(literal, t.port), asio::as_tuple(asio::use_awaitable));
    co_return connected(cec);
  }
  auto strand = co_await asio::this_coro::executor;
  tcp::resolver resolver(strand);
  // The action ends whichever is pending: closing the socket aborts a connect, cancelling the
  // resolver aborts a lookup.
  deadline.arm(at, [&socket, &resolver] {
    error_code ignored;
    socket.close(ignored);
    resolver.cancel();
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, std::to_string(t.port),
                                                          asio::as_tuple(asio::use_awaitable));
  // Checked before the resolve error, so a lookup cancelled by the watchdog is reported as a
  // timeout.
  if (deadline.expired()) co_return unexpected(timed_out(t, timeout));
  if (rec) {
    deadline.disarm();
    co_return unexpected(net_error(NetErrorKind::Resolve, codec::cat("could not resolve ", t.host, ": ", rec.message())));
  }
  // Tries the resolved endpoints in turn until one connects; the endpoint that succeeded is not
  // needed.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (deadline.expired()) co_return unexpected(timed_out(t, timeout));
  // The resolver dies with this frame; the watchdog must stop referring to it.
  deadline.arm(at, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  co_return connected(cec);
}

asio::awaitable<NetResult<ByteStream>> tcp_on_strand(ConnectTarget t, std::chrono::milliseconds timeout) {
  // The strand made by connect_tcp; the socket and the Deadline are bound to it, so the watchdog's
  // close is serialised with the connect.
  auto strand = co_await asio::this_coro::executor;
  auto impl = std::make_shared<TcpImpl>(strand);
  Deadline deadline(strand);
  auto opened = co_await open_socket(impl->socket(), t, deadline, timeout);
  // Disarmed on every path, so the watchdog can never close a stream that has already been
  // returned.
  deadline.disarm();
  if (!opened) co_return unexpected(std::move(opened).error());
  co_return ByteStream(std::move(impl));
}

std::string verify_failure(SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  // An empty result on success lets the caller append it unconditionally; otherwise ": " and
  // OpenSSL's reason.
  if (result == X509_V_OK) return {};
  return codec::cat(": ", X509_verify_cert_error_string(result));
}

// The TCP connection goes to hop, while SNI and certificate checks use t; connect_tls passes the
// same target as both.
asio::awaitable<NetResult<ByteStream>> tls_on_strand(ConnectTarget hop, TcpPrelude prelude, ConnectTarget t,
                                                     TlsContext tls, std::chrono::milliseconds timeout) {
  auto strand = co_await asio::this_coro::executor;
  if (!tls) co_return unexpected(net_error(NetErrorKind::Config, "this client was made without TLS settings"));
  auto context = tls->context();
  // The context's own error is passed on unchanged.
  if (!context) co_return unexpected(std::move(context).error());
  auto impl = std::make_shared<TlsImpl>(strand, std::move(*context));
  Deadline deadline(strand);
  // Taken before connecting: the handshake deadline is start + timeout, so connect, prelude and
  // handshake together stay within about one timeout.
  auto start = std::chrono::steady_clock::now();
  auto opened = co_await open_socket(impl->stream().next_layer(), hop, deadline, timeout);
  if (opened && prelude) {
    // open_socket left its deadline armed, so a stalled prelude is cut off by the socket closing
    // and reported as a connect timeout to hop.
    opened = co_await prelude(impl->stream().next_layer());
    if (deadline.expired()) opened = unexpected(timed_out(hop, timeout));
  }
  if (!opened) {
    deadline.disarm();
    co_return unexpected(std::move(opened).error());
  }

  SSL* ssl = impl->stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code aec;
  asio::ip::make_address(t.host, aec);
  bool is_ip = !aec;
  // make_address succeeded, so the host is an IP literal.
  if (is_ip) {
    // No SNI for addresses; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    // A wildcard may only stand for a whole leftmost label of the name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
  }
  TlsImpl* raw = impl.get();
  // Captures a raw pointer so the watchdog does not keep the stream alive; impl lives in this
  // frame until the disarm below.
  deadline.arm(start + timeout, [raw] { raw->close(); });
  auto [hec] = co_await impl->stream().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  // Read before the disarm: a handshake ended by the watchdog's close is a timeout, whatever error
  // the close produced.
  bool expired = deadline.expired();
  deadline.disarm();
  if (expired) co_return unexpected(timed_out(t, timeout));
  if (hec) {
    co_return unexpected(net_error(NetErrorKind::Tls, codec::cat("the TLS handshake with ", where(t), " failed: ",
                                                                 hec.message(), verify_failure(ssl))));
  }
  co_return ByteStream(std::move(impl));
}

}  // namespace

NetResult<ByteStream> adopt_tcp(tcp::socket socket) {
  error_code ec;
  // Read before release, which leaves the socket without a descriptor; assign below needs the
  // protocol (v4 or v6) from it.
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return unexpected(net_error(NetErrorKind::Io, codec::cat("the socket has no address: ", ec.message())));
  // An Asio socket's executor is fixed at construction, so the descriptor is moved to a new socket
  // bound to a fresh strand.
  auto impl = std::make_shared<TcpImpl>(asio::make_strand(socket.get_executor()));
  const auto fd = socket.release(ec);
  if (ec) return unexpected(net_error(NetErrorKind::Io, codec::cat("the socket cannot be taken over: ", ec.message())));
  impl->socket().assign(local.protocol(), fd, ec);
  if (ec) return unexpected(net_error(NetErrorKind::Io, codec::cat("the socket cannot be taken over: ", ec.message())));
  // The error from setting no_delay is not checked.
  impl->socket().set_option(tcp::no_delay(true), ec);
  return ByteStream(std::move(impl));
}

asio::awaitable<NetResult<ByteStream>> connect_tcp(asio::any_io_executor ex, ConnectTarget target,
                                                   std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(ex);
  // Runs the connect on the new strand and resumes the caller on its own executor with the result.
  co_return co_await rt::await_on(strand, tcp_on_strand(std::move(target), timeout));
}

asio::awaitable<NetResult<ByteStream>> connect_tls(asio::any_io_executor ex, ConnectTarget target, TlsContext tls,
                                                   std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(ex);
  // A direct connection: the hop is the target itself and there is no prelude.
  ConnectTarget hop = target;
  co_return co_await rt::await_on(strand, tls_on_strand(std::move(hop), nullptr, std::move(target), std::move(tls), timeout));
}

asio::awaitable<NetResult<ByteStream>> connect_tls_through(asio::any_io_executor ex, ConnectTarget hop,
                                                           TcpPrelude prelude, ConnectTarget target, TlsContext tls,
                                                           std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(ex);
  co_return co_await rt::await_on(
      strand, tls_on_strand(std::move(hop), std::move(prelude), std::move(target), std::move(tls), timeout));
}

}  // namespace zz::net
