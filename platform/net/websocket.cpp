// The WebSocket client. This file is the only user of Beast's WebSocket templates: they are
// instantiated here, once, over ByteStream.
#include "platform/net/websocket.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>

#include "platform/codec/text.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::net {

// How Beast ends the transport after a close handshake: the frames are all sent, so the stream
// is simply closed.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ByteStream& stream, TeardownHandler&& handler) {
  stream.close();
  boost::asio::post(stream.get_executor(),
                    boost::asio::append(std::forward<TeardownHandler>(handler), boost::system::error_code()));
}

inline void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec) {
  stream.close();
  ec = {};
}

// How Beast closes the transport when a WebSocket operation fails.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

}  // namespace zz::net

// After the teardown overloads, so that the stream's templates find them.
#include <boost/beast/websocket/stream.hpp>

namespace zz::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Each outgoing frame is masked through a buffer of this size: a tunnel chunk (at most 64 KiB)
// leaves in one write rather than in pieces of Beast's default 4 KiB.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMessageMax = 16 * 1024 * 1024;

}  // namespace

std::string WsUrl::host_header() const {
  std::string out = host.find(':') != std::string::npos ? codec::cat("[", host, "]") : host;
  if (port != (secure ? 443 : 80)) out += codec::cat(":", static_cast<unsigned>(port));
  return out;
}

NetResult<WsUrl> parse_ws_url(std::string_view text) {
  auto parsed = parse_url_of_schemes(text, "ws", "wss", "WebSocket URL");
  if (!parsed) return unexpected(std::move(parsed).error());
  return WsUrl{parsed->scheme == "wss", std::move(parsed->host), parsed->port, std::move(parsed->target)};
}

struct WebSocket::Impl {
  explicit Impl(ByteStream s) : strand(s.get_executor()), ws(std::move(s)) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.read_message_max(kMessageMax);
  }
  asio::any_io_executor strand;
  websocket::stream<ByteStream> ws;
  beast::flat_buffer buffer;
  bool ended = false;
};

namespace {

std::string handshake_failure(const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    return codec::cat("the server answered ", res.result_int(), " ", std::string_view(res.reason()),
                      " instead of upgrading to a WebSocket");
  }
  return codec::cat("the WebSocket handshake failed: ", ec.message());
}

asio::awaitable<NetResult<WebSocket>> handshake_on_strand(std::shared_ptr<WebSocket::Impl> impl, WsUrl url,
                                                          Headers headers, std::chrono::milliseconds timeout) {
  impl->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const HeaderField& f : headers) req.insert(f.name, f.value);
  }));
  Deadline deadline(impl->strand);
  deadline.arm(std::chrono::steady_clock::now() + timeout, impl->ws.next_layer().closer());
  websocket::response_type res;
  auto [ec] = co_await impl->ws.async_handshake(res, url.host_header(), url.target, asio::as_tuple(asio::use_awaitable));
  const bool expired = deadline.expired();
  deadline.disarm();
  if (expired) {
    co_return unexpected(net_error(NetErrorKind::Timeout,
                                   codec::cat("the WebSocket handshake timed out after ",
                                              static_cast<std::int64_t>(timeout.count()), " ms")));
  }
  if (ec) {
    const NetErrorKind kind = ec == websocket::error::upgrade_declined ? NetErrorKind::Protocol : NetErrorKind::Io;
    co_return unexpected(net_error(kind, handshake_failure(ec, res)));
  }
  co_return WebSocket::from_impl(std::move(impl));
}

asio::awaitable<NetResult<WsMessage>> read_on_strand(std::shared_ptr<WebSocket::Impl> impl) {
  impl->buffer.consume(impl->buffer.size());
  if (impl->ended) co_return WsMessage{WsMessageKind::Ended, {}, std::nullopt};
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == websocket::error::closed) {
    impl->ended = true;
    const websocket::close_reason& why = impl->ws.reason();
    WsMessage m{WsMessageKind::Close, {}, std::nullopt};
    if (why.code != websocket::close_code::none) {
      m.close = WsCloseStatus{static_cast<std::uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
    }
    co_return m;
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
    impl->ended = true;
    co_return WsMessage{WsMessageKind::Ended, {}, std::nullopt};
  }
  if (ec) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("reading a WebSocket message failed: ", ec.message())));
  auto bytes = impl->buffer.cdata();
  WsMessage m{impl->ws.got_text() ? WsMessageKind::Text : WsMessageKind::Binary,
              std::span<const unsigned char>(static_cast<const unsigned char*>(bytes.data()), bytes.size()), std::nullopt};
  co_return m;
}

asio::awaitable<NetResult<void>> write_on_strand(std::shared_ptr<WebSocket::Impl> impl, asio::const_buffer data,
                                                 bool binary) {
  impl->ws.binary(binary);
  auto [ec, n] = co_await impl->ws.async_write(data, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("sending a WebSocket message failed: ", ec.message())));
  co_return NetResult<void>();
}

asio::awaitable<NetResult<void>> close_on_strand(std::shared_ptr<WebSocket::Impl> impl,
                                                 std::optional<WsCloseStatus> status, std::chrono::milliseconds linger) {
  websocket::close_reason why;
  if (status) {
    why.code = status->code;
    why.reason = status->reason;
  }
  // Beast waits for the peer's close frame; a peer that never sends one is cut after `linger`.
  Deadline deadline(impl->strand);
  deadline.arm(std::chrono::steady_clock::now() + linger, impl->ws.next_layer().closer());
  auto [ec] = co_await impl->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  const bool expired = deadline.expired();
  deadline.disarm();
  impl->ended = true;
  impl->ws.next_layer().close();
  // A close frame that left before the linger ran out was sent; waiting for the answer is a courtesy.
  if (ec && !expired && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
    co_return unexpected(net_error(NetErrorKind::Io, codec::cat("closing the WebSocket failed: ", ec.message())));
  }
  co_return NetResult<void>();
}

}  // namespace

WebSocket::WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

WebSocket WebSocket::from_impl(std::shared_ptr<Impl> impl) { return WebSocket(std::move(impl)); }

asio::awaitable<NetResult<WebSocket>> WebSocket::handshake(ByteStream stream, WsUrl url, Headers headers,
                                                           std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<Impl>(std::move(stream));
  auto strand = impl->strand;
  co_return co_await rt::await_on(strand, handshake_on_strand(std::move(impl), std::move(url), std::move(headers), timeout));
}

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(asio::any_io_executor ex, WsUrl url, Headers headers,
                                                         TlsContext tls, std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  ConnectTarget target{url.host, url.port};
  NetResult<ByteStream> opened;
  if (url.secure) {
    opened = co_await connect_tls(ex, target, std::move(tls), timeout);
  } else {
    opened = co_await connect_tcp(ex, target, timeout);
  }
  if (!opened) co_return unexpected(std::move(opened).error());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (std::chrono::steady_clock::now() - started));
  co_return co_await handshake(std::move(*opened), std::move(url), std::move(headers),
                               std::max(left, std::chrono::milliseconds(1)));
}

asio::any_io_executor WebSocket::strand() const { return impl_->strand; }

asio::awaitable<NetResult<WsMessage>> WebSocket::read() { return read_on_strand(impl_); }

asio::awaitable<NetResult<void>> WebSocket::write(asio::const_buffer data, bool binary) {
  return write_on_strand(impl_, data, binary);
}

asio::awaitable<NetResult<void>> WebSocket::close(std::optional<WsCloseStatus> status, std::chrono::milliseconds linger) {
  return close_on_strand(impl_, std::move(status), linger);
}

void WebSocket::abort() {
  if (impl_) impl_->ws.next_layer().close();
}

}  // namespace zz::net
