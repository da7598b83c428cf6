// The WebSocket wire as a client sees it, apart from any I/O: the opening handshake's key and
// answer, the head of a frame from the server (checked as strictly as the protocol asks of a
// client that negotiated no extension), close payloads, masking and UTF-8 checking of text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/net/headers.hpp"

namespace zz::net {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// A Sec-WebSocket-Key: 16 random bytes in base64.
std::string ws_new_key();
// The Sec-WebSocket-Accept a server must answer `key` with.
std::string ws_accept_for(std::string_view key);

// The head of the server's answer to the opening handshake.
struct WsAnswerHead {
  unsigned status = 0;
  std::string reason;
  Headers headers;
};
// `head` runs from the status line to the CRLF that ends the last field; none when it is not HTTP/1.
std::optional<WsAnswerHead> parse_ws_answer_head(std::string_view head);
// Why an answer does not open the connection a request with `request_headers` and `key` asked for:
// a status other than 101, a missing upgrade, a wrong accept, or a subprotocol or extension the
// request never offered. None when it opens it.
std::optional<std::string> ws_upgrade_refusal(const WsAnswerHead& answer, const Headers& request_headers,
                                              std::string_view key);

struct WsFrameHead {
  bool fin = true;
  WsOpcode opcode = WsOpcode::Binary;
  std::uint64_t length = 0;
  std::size_t head_bytes = 0;  // how many bytes the head took
};

// Not enough bytes yet for the whole head.
struct WsNeedMore {};
// The head breaks the protocol; `what` says how.
struct WsViolation {
  std::string what;
};
using WsHeadParse = std::variant<WsFrameHead, WsNeedMore, WsViolation>;

// Reads the head of a frame from the server at the front of `bytes`. `in_message` says whether a
// fragmented data message is under way (a continuation is expected, not a new message).
WsHeadParse parse_ws_frame_head(std::span<const std::uint8_t> bytes, bool in_message);

// A close code a peer may send: 1000-1003, 1007-1014, 3000-4999.
bool is_sendable_close_code(std::uint16_t code);

struct WsCloseParse {
  std::optional<std::uint16_t> code;  // none for an empty payload
  std::string reason;
};
// A received close payload, or how it breaks the protocol.
std::variant<WsCloseParse, WsViolation> parse_ws_close_payload(std::span<const std::uint8_t> payload);

// The head of a masked frame from this client: at most 14 bytes, written at the front of `out`;
// answers how many.
std::size_t write_ws_client_head(std::span<std::uint8_t, 14> out, WsOpcode opcode, std::uint64_t length,
                                 std::array<std::uint8_t, 4> mask);
// XORs `bytes` with the mask, the mask's phase starting at `offset`.
void apply_ws_mask(std::span<std::uint8_t> bytes, std::array<std::uint8_t, 4> mask, std::size_t offset = 0);
std::array<std::uint8_t, 4> ws_new_mask();

// UTF-8 checked piece by piece, as a fragmented text message arrives.
class Utf8Check {
 public:
  // False once the bytes so far cannot be the start of valid UTF-8.
  bool feed(std::span<const std::uint8_t> bytes);
  // True when the bytes so far end on a whole character.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still to come
  std::uint8_t low_ = 0x80, high_ = 0xBF;  // the range of the next continuation byte
};

bool is_utf8(std::string_view text);

}  // namespace zz::net
