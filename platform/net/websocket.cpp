// The WebSocket client: the opening handshake, frames read and written over ByteStream, and the
// closing handshake. Every operation runs on the stream's strand.
#include "platform/net/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/codec/text.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/url.hpp"
#include "platform/net/websocket_frames.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::net {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room for a tunnel chunk (64 KiB) and its frame head in one read, once the stream is busy.
constexpr std::size_t kReadBuffer = 64 * 1024 + 64;
// The buffer starts at 4096 bytes and fill multiplies it by 4, capped at kReadBuffer: 4096, then
// 16384, then 65536, then 65600.
constexpr std::size_t kFirstReadBuffer = 4096;
// This bounds the handshake answer head. It is checked before each read, so a head can run past it
// by at most one read.
constexpr std::size_t kHeadMax = 16 * 1024;
// How long a close frame sent as the connection fails may take to leave.
constexpr std::chrono::milliseconds kFailingCloseBound{1000};

// These are the close codes sent when failing the connection: one for a broken frame and one for
// text that is not UTF-8.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;

// A TLS stream cut off without close_notify counts as an end of stream, the same as eof.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// This matches Url::host_header, except that the secure flag picks the default port.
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
  // The timer is set never to expire, so a wait on it ends only when unlock_writes or abort
  // cancels it.
  explicit Impl(ByteStream s) : strand(s.get_executor()), stream(std::move(s)), wakeup(strand) {
    wakeup.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor strand;
  ByteStream stream;

  // Reading: bytes received and not yet taken are in[begin, end).
  // Starts small and grows while reads fill it, up to kReadBuffer: an idle connection holds little.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kFirstReadBuffer);
  // This is true when the last read filled all the free room, which makes the next fill grow the
  // buffer.
  bool read_filled_room = false;
  std::size_t begin = 0, end = 0;
  std::uint64_t remaining = 0;  // payload bytes still to come of the current data frame
  bool in_payload = false;      // a data frame's payload is being delivered
  // The fin bit of the current data frame; once remaining reaches 0 it marks the message's last
  // piece.
  bool frame_fin = true;
  bool in_message = false;  // a data message has begun and not ended
  WsMessageKind message_kind = WsMessageKind::Binary;
  Utf8Check utf8;
  std::vector<std::uint8_t> whole;  // a whole message gathered from its pieces
  bool ended = false;               // nothing more can be read

  // Writing: one frame at a time; the rest wait for `wakeup`.
  bool writing = false;
  // This is set before the close frame is sent, even if sending fails. After that, writes are
  // refused and pings get no pong.
  bool close_sent = false;
  // Set by abort and by closer; writers waiting in lock_writes then give up.
  bool aborted = false;
  asio::steady_timer wakeup;
  // The masked copy of the frame being sent, reused for each frame, so the caller's payload is
  // never changed.
  std::vector<std::uint8_t> out;
  // Only one pong is kept, so a second ping arriving while a frame is leaving replaces the first.
  std::optional<std::vector<std::uint8_t>> pong_due;  // a ping that came while a frame was leaving

  // Readers see ended and report Ended; closing the stream also ends any pending read or write.
  void end_connection() {
    ended = true;
    stream.close();
  }
};

namespace {

using Impl = WebSocket::Impl;

NetError protocol_error(std::string_view what) {
  return net_error(NetErrorKind::Protocol, codec::cat("the WebSocket peer broke the protocol: ", what));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Takes the right to write; false when the connection ended (or the wait was cancelled) first.
asio::awaitable<bool> lock_writes(std::shared_ptr<Impl> impl) {
  Impl& s = *impl;
  // cancel wakes every waiter at once, so each one checks writing again and only the first to run
  // takes the lock.
  while (s.writing && !s.aborted) {
    (void)co_await s.wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await cancelled()) co_return false;
  }
  if (s.aborted) co_return false;
  s.writing = true;
  co_return true;
}

void unlock_writes(Impl& s) {
  s.writing = false;
  // Cancelling is the only way waiters in lock_writes wake up, since the timer never expires.
  s.wakeup.cancel();
}

asio::awaitable<NetResult<void>> write_frame_locked(std::shared_ptr<Impl> impl, WsOpcode opcode, std::span<const std::uint8_t> payload) {
  Impl& s = *impl;
  // 14 bytes is the largest client head: 2 bytes, up to 8 bytes of length and a 4-byte mask.
  std::array<std::uint8_t, 14> head{};
  const auto mask = ws_new_mask();
  const std::size_t head_size = write_ws_client_head(head, opcode, payload.size(), mask);
  s.out.resize(head_size + payload.size());
  std::memcpy(s.out.data(), head.data(), head_size);
  if (!payload.empty()) std::memcpy(s.out.data() + head_size, payload.data(), payload.size());
  apply_ws_mask(std::span<std::uint8_t>(s.out.data() + head_size, payload.size()), mask);
  // s.out is shared by every frame, so it is touched only while the write lock is held.
  co_return co_await s.stream.write_all(asio::buffer(s.out.data(), s.out.size()));
}

// One frame out, after any frame already leaving; then the pong a ping asked for meanwhile.
asio::awaitable<NetResult<void>> send_frame(std::shared_ptr<Impl> impl, WsOpcode opcode, std::span<const std::uint8_t> payload) {
  Impl& s = *impl;
  if (!co_await lock_writes(impl)) co_return unexpected(net_error(NetErrorKind::Io, "the WebSocket connection has ended"));
  auto sent = co_await write_frame_locked(impl, opcode, payload);
  // This loops because another ping may arrive while the pong itself is leaving.
  while (sent && s.pong_due) {
    std::vector<std::uint8_t> pong = std::move(*s.pong_due);
    s.pong_due.reset();
    sent = co_await write_frame_locked(impl, WsOpcode::Pong, pong);
  }
  unlock_writes(s);
  if (!sent) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("sending a WebSocket frame failed: ", sent.error().text)));
  co_return NetResult<void>();
}

// The code goes first, high byte first, then the reason: code 1000 gives 0x03 0xE8. No status
// gives an empty payload.
std::vector<std::uint8_t> close_payload(const std::optional<WsCloseStatus>& status) {
  if (!status) return {};
  std::vector<std::uint8_t> payload(2 + status->reason.size());
  payload[0] = static_cast<std::uint8_t>(status->code >> 8);
  payload[1] = static_cast<std::uint8_t>(status->code & 0xff);
  if (!status->reason.empty()) std::memcpy(payload.data() + 2, status->reason.data(), status->reason.size());
  return payload;
}

asio::awaitable<NetResult<void>> send_close_frame(std::shared_ptr<Impl> impl, std::optional<WsCloseStatus> status) {
  Impl& s = *impl;
  // A second call returns success without sending anything.
  if (s.close_sent) co_return NetResult<void>();
  s.close_sent = true;
  const auto payload = close_payload(status);
  co_return co_await send_frame(impl, WsOpcode::Close, payload);
}

// A close frame sent as the connection ends on our side: only when no frame is leaving, and
// within a bound, since a peer that stopped reading must not hold the end.
asio::awaitable<void> courtesy_close(std::shared_ptr<Impl> impl, std::optional<WsCloseStatus> status) {
  Impl& s = *impl;
  // If a frame is already leaving, the close frame would have to wait behind it, so none is sent;
  // the connection ends anyway.
  if (s.writing || s.close_sent || s.aborted) co_return;
  Deadline bound(s.strand);
  // When the bound passes, the closer shuts the stream, which ends a write stuck on a peer that
  // stopped reading.
  bound.arm(std::chrono::steady_clock::now() + kFailingCloseBound, s.stream.closer());
  (void)co_await send_close_frame(impl, std::move(status));
  bound.disarm();
}

// Fails the connection for a frame that breaks the protocol.
asio::awaitable<NetError> fail_connection(std::shared_ptr<Impl> impl, std::uint16_t code, std::string what) {
  Impl& s = *impl;
  NetError error = protocol_error(what);
  // Named first: g++ 12 destroys aggregate temporaries passed to a coroutine twice.
  std::optional<WsCloseStatus> status = WsCloseStatus{code, {}};
  // The close status carries only the code; the reason text goes to the caller in the returned
  // error.
  auto closing = courtesy_close(impl, std::move(status));
  co_await std::move(closing);
  // The connection ends whether or not the close frame left.
  s.end_connection();
  co_return error;
}

// More bytes into `in`; 0 at the end of the stream.
asio::awaitable<NetResult<std::size_t>> fill(std::shared_ptr<Impl> impl) {
  Impl& s = *impl;
  // When everything has been taken, the offsets return to 0. Otherwise unread bytes move to the
  // front only when fewer than 4096 bytes of room remain at the tail.
  if (s.begin == s.end) {
    s.begin = s.end = 0;
  } else if (s.begin > 0 && s.in.size() - s.end < 4096) {
    std::memmove(s.in.data(), s.in.data() + s.begin, s.end - s.begin);
    s.end -= s.begin;
    s.begin = 0;
  }
  // The buffer grows when the previous read filled its room or no room is left.
  if ((s.read_filled_room || s.end == s.in.size()) && s.in.size() < kReadBuffer) {
    s.in.resize(std::min(kReadBuffer, s.in.size() * 4));
  }
  auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(s.in.data() + s.end, s.in.size() - s.end),
                                                   asio::as_tuple(asio::use_awaitable));
  // An end of stream returns 0 without ending the connection, and each caller decides whether that
  // end was clean.
  if (is_end_of_stream(ec)) co_return std::size_t{0};
  if (ec) {
    s.end_connection();
    co_return unexpected(net_error(NetErrorKind::Io, codec::cat("reading the WebSocket failed: ", ec.message())));
  }
  s.read_filled_room = s.end + n == s.in.size();
  s.end += n;
  co_return n;
}

asio::awaitable<NetResult<WsMessage>> deliver_payload(std::shared_ptr<Impl> impl) {
  Impl& s = *impl;
  // A read happens only when nothing is buffered, and what is buffered is handed out at once. So a
  // frame may come in several pieces.
  if (s.remaining > 0 && s.begin == s.end) {
    auto got = co_await fill(impl);
    if (!got) co_return unexpected(std::move(got).error());
    if (*got == 0) {
      s.end_connection();
      co_return unexpected(net_error(NetErrorKind::Io, "the WebSocket connection ended in the middle of a frame"));
    }
  }
  // For example, with 100000 bytes remaining and 65000 buffered, 65000 are taken, 35000 stay and
  // last is false.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, s.end - s.begin));
  std::span<unsigned char> data(s.in.data() + s.begin, take);
  s.begin += take;
  s.remaining -= take;
  const bool last = s.remaining == 0 && s.frame_fin;
  if (s.remaining == 0) s.in_payload = false;
  // The checker carries state across pieces and frames; completeness is demanded only at the
  // message's last piece, so a character may be split between frames.
  if (s.message_kind == WsMessageKind::Text && (!s.utf8.feed(data) || (last && !s.utf8.complete()))) {
    auto failing = fail_connection(impl, kInvalidPayload, "a text message is not UTF-8");
    co_return unexpected(co_await std::move(failing));
  }
  if (last) s.in_message = false;
  // data points into in and stays valid only until the next read call.
  co_return WsMessage{s.message_kind, data, std::nullopt, last};
}

asio::awaitable<NetResult<WsMessage>> read_some_on_strand(std::shared_ptr<Impl> impl) {
  Impl& s = *impl;
  for (;;) {
    if (s.ended) co_return WsMessage{WsMessageKind::Ended, {}, std::nullopt, true};
    if (s.in_payload) co_return co_await deliver_payload(impl);
    auto parsed = parse_ws_frame_head(std::span<const std::uint8_t>(s.in.data() + s.begin, s.end - s.begin),
                                      s.in_message);
    if (auto* violation = std::get_if<WsViolation>(&parsed)) {
      auto failing = fail_connection(impl, kProtocolError, violation->what);
      co_return unexpected(co_await std::move(failing));
    }
    const auto* head = std::get_if<WsFrameHead>(&parsed);
    const bool control = head && static_cast<std::uint8_t>(head->opcode) >= 8;
    // Data frames are delivered as bytes arrive, but control frames are waited for whole, since
    // their payload is used at once. No head means more bytes are needed.
    if (!head || (control && s.end - s.begin < head->head_bytes + head->length)) {
      // The end is clean only when no byte of a next frame has arrived and no message is open.
      const bool between_frames = s.begin == s.end;
      auto got = co_await fill(impl);
      if (!got) co_return unexpected(std::move(got).error());
      if (*got == 0) {
        s.end_connection();
        if (between_frames && !s.in_message) co_return WsMessage{WsMessageKind::Ended, {}, std::nullopt, true};
        co_return unexpected(net_error(NetErrorKind::Io, "the WebSocket connection ended in the middle of a frame"));
      }
      continue;
    }
    s.begin += head->head_bytes;
    if (!control) {
      if (head->opcode != WsOpcode::Continuation) {
        s.in_message = true;
        // A continuation frame keeps the kind and the UTF-8 state of the message begun earlier.
        s.message_kind = head->opcode == WsOpcode::Text ? WsMessageKind::Text : WsMessageKind::Binary;
        s.utf8.reset();
      }
      s.remaining = head->length;
      s.frame_fin = head->fin;
      s.in_payload = true;
      continue;
    }
    // The whole control frame is already buffered, as checked above.
    std::span<const std::uint8_t> payload(s.in.data() + s.begin, static_cast<std::size_t>(head->length));
    s.begin += payload.size();
    if (head->opcode == WsOpcode::Pong) continue;
    if (head->opcode == WsOpcode::Ping) {
      // While a frame is leaving, the pong is left for send_frame to send after that frame.
      // Sending it here instead would wait, and the read with it.
      if (s.writing) {
        s.pong_due.emplace(payload.begin(), payload.end());
      } else if (!s.close_sent) {
        std::vector<std::uint8_t> pong(payload.begin(), payload.end());
        (void)co_await send_frame(impl, WsOpcode::Pong, pong);
      }
      continue;
    }
    auto close = parse_ws_close_payload(payload);
    if (auto* violation = std::get_if<WsViolation>(&close)) {
      auto failing = fail_connection(impl, kProtocolError, violation->what);
      co_return unexpected(co_await std::move(failing));
    }
    auto& status = std::get<WsCloseParse>(close);
    WsMessage m{WsMessageKind::Close, {}, std::nullopt, true};
    // A close frame without a code yields no status, and the answering close frame is then empty.
    if (status.code) m.close = WsCloseStatus{*status.code, std::move(status.reason)};
    // The answering close echoes the code, as peers expect.
    std::optional<WsCloseStatus> echo;
    if (m.close) echo = WsCloseStatus{m.close->code, {}};
    auto answering = courtesy_close(impl, std::move(echo));
    co_await std::move(answering);
    // After the answer, the connection ends, and later reads return Ended.
    s.end_connection();
    co_return m;
  }
}

asio::awaitable<NetResult<WsMessage>> read_whole_on_strand(std::shared_ptr<Impl> impl, std::size_t limit) {
  Impl& s = *impl;
  // whole is reused, and a message that arrives in one piece is returned without being copied into
  // it.
  s.whole.clear();
  bool gathering = false;
  for (;;) {
    auto piece = co_await read_some_on_strand(impl);
    if (!piece) co_return piece;
    if (piece->kind == WsMessageKind::Close || piece->kind == WsMessageKind::Ended) co_return piece;
    // The limit applies to the first piece too. With a limit of 1000, pieces of 600 and 500 bytes
    // are refused at the second.
    if (s.whole.size() + piece->data.size() > limit) {
      co_return unexpected(net_error(NetErrorKind::BodyTooLarge,
                                     codec::cat("a WebSocket message is larger than ", limit, " bytes")));
    }
    if (!gathering && piece->last) co_return piece;
    s.whole.insert(s.whole.end(), piece->data.begin(), piece->data.end());
    gathering = true;
    if (piece->last) {
      // The span points into whole and is valid until the next read.
      co_return WsMessage{piece->kind, std::span<unsigned char>(s.whole.data(), s.whole.size()), std::nullopt, true};
    }
  }
}

asio::awaitable<NetResult<void>> write_on_strand(std::shared_ptr<Impl> impl, asio::const_buffer data, bool binary) {
  if (impl->close_sent) co_return unexpected(net_error(NetErrorKind::Io, "the WebSocket is closing"));
  co_return co_await send_frame(impl, binary ? WsOpcode::Binary : WsOpcode::Text,
                                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
}

asio::awaitable<NetResult<void>> send_close_on_strand(std::shared_ptr<Impl> impl, std::optional<WsCloseStatus> status) {
  co_return co_await send_close_frame(impl, std::move(status));
}

asio::awaitable<NetResult<void>> close_on_strand(std::shared_ptr<Impl> impl, std::optional<WsCloseStatus> status,
                                                 std::chrono::milliseconds linger) {
  Impl& s = *impl;
  Deadline deadline(s.strand);
  // When the linger passes, the stream is closed, which ends either the send or the wait for the
  // answer.
  deadline.arm(std::chrono::steady_clock::now() + linger, s.stream.closer());
  auto sent = co_await send_close_frame(impl, std::move(status));
  // A close frame that left was sent; waiting for the answer is a courtesy.
  while (sent && !s.ended) {
    auto m = co_await read_some_on_strand(impl);
    if (!m || m->kind == WsMessageKind::Close || m->kind == WsMessageKind::Ended) break;
  }
  deadline.disarm();
  s.end_connection();
  // A send that failed after the deadline expired is not reported, since the deadline's own
  // closing caused it.
  if (!sent && !deadline.expired()) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("closing the WebSocket failed: ", sent.error().text)));
  co_return NetResult<void>();
}

// ---- the opening handshake ----

asio::awaitable<NetResult<void>> handshake_exchange(std::shared_ptr<Impl> impl, WsUrl url, Headers headers) {
  Impl& s = *impl;
  const std::string key = ws_new_key();
  std::string request = codec::cat("GET ", url.target, " HTTP/1.1\r\nHost: ", url.host_header(),
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ", key,
                                   "\r\nSec-WebSocket-Version: 13\r\n");
  // Caller headers are appended as given, after the fixed upgrade headers.
  for (const HeaderField& f : headers) request += codec::cat(f.name, ": ", f.value, "\r\n");
  request += "\r\n";
  auto sent = co_await s.stream.write_all(asio::buffer(request));
  if (!sent) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("the WebSocket handshake failed: ", sent.error().text)));

  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (s.end >= kHeadMax) co_return unexpected(net_error(NetErrorKind::Protocol, "the server's answer head is larger than 16 KiB"));
    auto got = co_await fill(impl);
    if (!got) co_return unexpected(net_error(NetErrorKind::Io, codec::cat("the WebSocket handshake failed: ", got.error().text)));
    if (*got == 0) co_return unexpected(net_error(NetErrorKind::Io, "the WebSocket handshake failed: the server closed the connection"));
    // The search covers the whole buffer again after each read.
    const std::string_view seen(reinterpret_cast<const char*>(s.in.data()), s.end);
    head_end = seen.find("\r\n\r\n");
  }
  // The head keeps the last header line's CRLF and leaves out the blank line.
  const std::string_view head(reinterpret_cast<const char*>(s.in.data()), head_end + 2);
  auto res = parse_ws_answer_head(head);
  if (!res) co_return unexpected(net_error(NetErrorKind::Protocol, "the server's answer is not an HTTP/1.1 head"));
  if (auto refusal = ws_upgrade_refusal(*res, headers, key)) co_return unexpected(net_error(NetErrorKind::Protocol, std::move(*refusal)));
  // end is not reset, so bytes already read past the head stay in the buffer.
  s.begin = head_end + 4;  // frames the server sent right behind its answer stay to be read
  co_return NetResult<void>();
}

asio::awaitable<NetResult<WebSocket>> handshake_on_strand(std::shared_ptr<Impl> impl, WsUrl url, Headers headers,
                                                          std::chrono::milliseconds timeout) {
  Deadline deadline(impl->strand);
  deadline.arm(std::chrono::steady_clock::now() + timeout, impl->stream.closer());
  auto done = co_await handshake_exchange(impl, url, headers);
  // Expiry is read before disarming and is reported in place of any other error, since the closer
  // caused that error.
  const bool expired = deadline.expired();
  deadline.disarm();
  if (expired) {
    co_return unexpected(net_error(NetErrorKind::Timeout, codec::cat("the WebSocket handshake timed out after ",
                                                                     static_cast<std::int64_t>(timeout.count()), " ms")));
  }
  if (!done) co_return unexpected(std::move(done).error());
  co_return WebSocket::from_impl(std::move(impl));
}

}  // namespace

WebSocket WebSocket::from_impl(std::shared_ptr<Impl> impl) { return WebSocket(std::move(impl)); }

WebSocket::WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<NetResult<WebSocket>> WebSocket::handshake(ByteStream stream, WsUrl url, Headers headers,
                                                           std::chrono::milliseconds timeout) {
  auto impl = std::make_shared<Impl>(std::move(stream));
  auto strand = impl->strand;
  // The handshake is moved onto the stream's strand and its result comes back to the caller's
  // executor.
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
  // Whatever the connect used comes off the handshake's time, with at least 1 ms left: with a 5000
  // ms timeout and a connect of 5200 ms, the handshake gets 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (std::chrono::steady_clock::now() - started));
  co_return co_await handshake(std::move(*opened), std::move(url), std::move(headers),
                               std::max(left, std::chrono::milliseconds(1)));
}

asio::any_io_executor WebSocket::strand() const { return impl_->strand; }

// Unlike handshake, these calls are not moved onto the strand here; they run where they are
// awaited.
asio::awaitable<NetResult<WsMessage>> WebSocket::read_some() { return read_some_on_strand(impl_); }

asio::awaitable<NetResult<WsMessage>> WebSocket::read(std::size_t limit) { return read_whole_on_strand(impl_, limit); }

asio::awaitable<NetResult<void>> WebSocket::write(asio::const_buffer data, bool binary) {
  return write_on_strand(impl_, data, binary);
}

asio::awaitable<NetResult<void>> WebSocket::send_close(std::optional<WsCloseStatus> status) {
  return send_close_on_strand(impl_, std::move(status));
}

asio::awaitable<NetResult<void>> WebSocket::close(std::optional<WsCloseStatus> status, std::chrono::milliseconds linger) {
  return close_on_strand(impl_, std::move(status), linger);
}

void WebSocket::abort() {
  // A default-constructed or moved-from WebSocket has no impl, and then abort does nothing.
  if (!impl_) return;
  impl_->aborted = true;
  impl_->end_connection();
  // Writers waiting in lock_writes wake, see aborted and fail.
  impl_->wakeup.cancel();
}

std::function<void()> WebSocket::closer() const {
  // The weak pointer keeps the closer from holding the connection alive; once the connection is
  // gone, calling it does nothing.
  return [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) {
      impl->aborted = true;
      impl->end_connection();
      impl->wakeup.cancel();
    }
  };
}

}  // namespace zz::net
