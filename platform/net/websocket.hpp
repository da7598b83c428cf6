// A WebSocket client over ByteStream: the opening handshake with extra request headers, messages
// read whole or piece by piece as they arrive (pings answered, pongs skipped), binary and text
// messages sent whole, and the closing handshake with codes and reasons, which keeps delivering
// what the peer sends until its close arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// A message, or a piece of one, as read. `data` stays valid (and may be changed in place) until
// the next read on the same socket.
struct WsMessage {
  WsMessageKind kind = WsMessageKind::Binary;
  std::span<unsigned char> data;
  std::optional<WsCloseStatus> close;
  bool last = true;  // the piece ends its message
};

// What a whole-message read accepts unless told otherwise.
inline constexpr std::size_t kWsMessageMax = 16 * 1024 * 1024;

class WebSocket {
 public:
  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Connects (TLS for wss with `tls`'s trust, plain TCP for ws) and runs the opening handshake,
  // all within `timeout`. `headers` go on the upgrade request after the standard ones. Any answer
  // other than a valid 101 fails, with the status in the text; so does a 101 that accepts a
  // subprotocol the request did not offer, or any extension (none is ever offered).
  static boost::asio::awaitable<NetResult<WebSocket>> connect(boost::asio::any_io_executor ex, WsUrl url,
                                                             Headers headers, TlsContext tls,
                                                             std::chrono::milliseconds timeout);
  // The opening handshake over a stream already open to the server.
  static boost::asio::awaitable<NetResult<WebSocket>> handshake(ByteStream stream, WsUrl url, Headers headers,
                                                               std::chrono::milliseconds timeout);

  // The strand every operation below must be started from (one read and any number of writes and
  // closes may be in flight at the same time; writes go out one after another).
  boost::asio::any_io_executor strand() const;

  // The next piece of a message as it arrives (`last` marks its end), pings answered and pongs
  // skipped. A frame that breaks the protocol fails the connection (a close frame with the code
  // the protocol asks for is sent when it can be) and is a Protocol error naming the fault; a
  // read failure is an Io error. The end of the connection between frames is a message of kind
  // Ended. After a Close or Ended message, or an error, the socket reads nothing more.
  boost::asio::awaitable<NetResult<WsMessage>> read_some();
  // A whole message; one longer than `limit` bytes is a BodyTooLarge error.
  boost::asio::awaitable<NetResult<WsMessage>> read(std::size_t limit = kWsMessageMax);
  boost::asio::awaitable<NetResult<void>> write(boost::asio::const_buffer data, bool binary = true);
  // Starts the closing handshake: sends a close frame (an empty payload when `status` is none)
  // and returns; reads go on delivering what the peer still sends until its close arrives. A
  // second close sends nothing.
  boost::asio::awaitable<NetResult<void>> send_close(std::optional<WsCloseStatus> status);
  // send_close, then waits up to `linger` for the peer's close, dropping whatever arrives before
  // it; then the connection is closed.
  boost::asio::awaitable<NetResult<void>> close(std::optional<WsCloseStatus> status,
                                                std::chrono::milliseconds linger = std::chrono::milliseconds(1000));
  // Ends the connection at once; operations in flight fail. Call it on the strand.
  void abort();
  // A callback that ends the connection if it still exists, for watchdogs that must not keep it
  // alive. Call it on the strand.
  std::function<void()> closer() const;

  struct Impl;
  static WebSocket from_impl(std::shared_ptr<Impl> impl);

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zz::net
