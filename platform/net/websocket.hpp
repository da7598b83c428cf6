// A WebSocket client over ByteStream: the opening handshake with extra request headers, messages
// read whole (pings answered, pongs skipped), binary and text messages sent whole, and close frames
// with their codes and reasons. Beast does the protocol; no header of this library includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "platform/net/byte_stream.hpp"
#include "platform/net/error.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/tls.hpp"

namespace zz::net {

// A ws:// or wss:// URL taken apart.
struct WsUrl {
  bool secure = false;  // wss
  std::string host;     // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when empty
  std::string host_header() const;
};

// Accepts only absolute ws/wss URLs without user info.
NetResult<WsUrl> parse_ws_url(std::string_view text);

struct WsCloseStatus {
  std::uint16_t code = 0;
  std::string reason;
  friend bool operator==(const WsCloseStatus&, const WsCloseStatus&) = default;
};

enum class WsMessageKind {
  Binary,
  Text,
  Close,  // the peer's close frame; `close` holds its status unless its payload was empty
  Ended,  // the connection ended without a close frame
};

// One message as read. `data` stays valid until the next read on the same socket.
struct WsMessage {
  WsMessageKind kind = WsMessageKind::Binary;
  std::span<const unsigned char> data;
  std::optional<WsCloseStatus> close;
};

class WebSocket {
 public:
  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Connects (TLS for wss with `tls`'s trust, plain TCP for ws) and runs the opening handshake,
  // all within `timeout`. `headers` go on the upgrade request after the standard ones. Any answer
  // other than a valid 101 fails, with the status in the text.
  static boost::asio::awaitable<NetResult<WebSocket>> connect(boost::asio::any_io_executor ex, WsUrl url,
                                                             Headers headers, TlsContext tls,
                                                             std::chrono::milliseconds timeout);
  // The opening handshake over a stream already open to the server.
  static boost::asio::awaitable<NetResult<WebSocket>> handshake(ByteStream stream, WsUrl url, Headers headers,
                                                               std::chrono::milliseconds timeout);

  // The strand every operation below must be started from (one read and one write or close may be
  // in flight at the same time).
  boost::asio::any_io_executor strand() const;

  // The next message. A read failure is an error; the end of the connection is a message of kind
  // Ended. After a Close or Ended message the socket reads nothing more.
  boost::asio::awaitable<NetResult<WsMessage>> read();
  boost::asio::awaitable<NetResult<void>> write(boost::asio::const_buffer data, bool binary = true);
  // Sends a close frame (an empty payload when `status` is none) and waits up to `linger` for the
  // peer's, reading and dropping whatever arrives before it; then the connection is closed.
  boost::asio::awaitable<NetResult<void>> close(std::optional<WsCloseStatus> status,
                                                std::chrono::milliseconds linger = std::chrono::milliseconds(1000));
  // Ends the connection at once; operations in flight fail.
  void abort();

  struct Impl;
  static WebSocket from_impl(std::shared_ptr<Impl> impl);

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zz::net
