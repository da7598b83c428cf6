/*
 * Builds and checks the client side of the WebSocket wire with no I/O of its own. The opening
 * handshake makes a random key, works out the accept value the server must return, parses the
 * server's reply head and finds any reason to refuse the upgrade. Incoming frame heads are checked
 * one frame at a time, with the caller keeping track of whether a fragmented message is under way.
 * Close payloads are checked, outgoing heads are written always masked and unfragmented, and
 * `Utf8Check` carries UTF-8 state between pieces so text can be checked as it arrives.
 */
#include "platform/net/websocket_frames.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/panic.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"

namespace zz::net {
namespace {

// Appended to the client's key before hashing. Both sides must use this exact text, or no accept
// value will ever match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Panics rather than returning an error, so callers never get a key or mask with unfilled bytes.
void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) panic("the system random source failed");
}

// Opcodes 8 and above (Close, Ping, Pong) are control frames. `parse_ws_frame_head` has already
// turned away 11 to 15.
bool is_control(WsOpcode op) { return static_cast<std::uint8_t>(op) >= 8; }

// The comma-separated tokens of every field of that name, trimmed, empty ones left out.
std::vector<std::string> header_tokens(const Headers& headers, std::string_view name) {
  // For example, the fields "Upgrade, , keep-alive" and "h2c" give {"Upgrade", "keep-alive",
  // "h2c"}. The blank middle token is dropped.
  std::vector<std::string> out;
  for (const HeaderField& f : headers) {
    if (!header_name_equals(f.name, name)) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = codec::trim_blanks(rest.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      // With no comma left, `substr(0, npos)` above took the whole rest as the last token, so the
      // loop ends here.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

bool has_token(const std::vector<std::string>& tokens, std::string_view wanted) {
  // Compares case-insensitively, so "WebSocket" in an Upgrade field matches "websocket".
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return codec::ascii_lower(t) == codec::ascii_lower(wanted); });
}

}  // namespace

// Sixteen random bytes give a 24-character base64 key, which the request sends and
// `ws_upgrade_refusal` later checks against.
std::string ws_new_key() {
  std::array<std::uint8_t, 16> raw{};
  random_fill(raw);
  return codec::base64_encode(std::span<const unsigned char>(raw.data(), raw.size()));
}

std::string ws_accept_for(std::string_view key) {
  // The accept value is the SHA-1 digest of key plus GUID, in base64. `size` comes back as the
  // digest length (20 for SHA-1), not as the buffer's `EVP_MAX_MD_SIZE`.
  const std::string joined = codec::cat(key, kAcceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    panic("SHA-1 is missing from the crypto library");
  }
  return codec::base64_encode(std::span<const unsigned char>(digest.data(), size));
}

// Parses only the status line and header fields. The body and any frames after the blank line are
// left to the caller.
std::optional<WsAnswerHead> parse_ws_answer_head(std::string_view head) {
  WsAnswerHead out;
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101" is exactly 12 characters, the shortest status line this accepts. Index 8 must
  // be the space before the three-digit code.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return std::nullopt;
  // For "HTTP/1.1 101 Switching Protocols", the digits give 1, then 10, then 101, and the reason
  // is "Switching Protocols".
  for (std::size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return std::nullopt;
    out.status = out.status * 10 + static_cast<unsigned>(status_line[i] - '0');
  }
  out.reason = std::string(codec::trim_blanks(status_line.substr(12)));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const std::size_t next = head.find("\r\n", at);
    // When no CRLF remains, `next - at` wraps around and `substr` takes the rest of the head as
    // the final line.
    std::string_view line = head.substr(at, next - at);
    at = next == std::string_view::npos ? head.size() : next + 2;
    // The empty line ends the fields, and anything after it is ignored.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A field with no colon, an empty name or a name that is not a token makes the whole head
    // unparseable, not just that field skipped.
    if (colon == std::string_view::npos || colon == 0 || !is_http_token(line.substr(0, colon))) return std::nullopt;
    out.headers.add(std::string(line.substr(0, colon)), std::string(codec::trim_blanks(line.substr(colon + 1))));
  }
  return out;
}

// The checks run in a fixed order, status, Upgrade, Connection, accept, extensions, subprotocol,
// and the first failure gives the text returned.
std::optional<std::string> ws_upgrade_refusal(const WsAnswerHead& res, const Headers& request, std::string_view key) {
  if (res.status != 101) {
    return codec::cat("the server answered ", res.status, " ", res.reason, " instead of upgrading to a WebSocket");
  }
  if (!has_token(header_tokens(res.headers, "upgrade"), "websocket")) {
    return std::string("the server's 101 answer does not upgrade to websocket");
  }
  if (!has_token(header_tokens(res.headers, "connection"), "upgrade")) {
    return std::string("the server's 101 answer does not name upgrade in its Connection field");
  }
  const auto accept = res.headers.find("sec-websocket-accept");
  // A missing accept field and a wrong one give the same refusal. The expected value is worked out
  // again from the key the request sent.
  if (!accept || *accept != ws_accept_for(key)) {
    return std::string("the server's Sec-WebSocket-Accept does not answer the key the request sent");
  }
  // The request offers no extension, so the first extension token of any kind ends the check with
  // a refusal.
  for (const std::string& extension : header_tokens(res.headers, "sec-websocket-extensions")) {
    return codec::cat("the server accepted the extension ", codec::quote(extension), ", which the request never offered");
  }
  const auto chosen = header_tokens(res.headers, "sec-websocket-protocol");
  const auto offered = header_tokens(request, "sec-websocket-protocol");
  for (const std::string& protocol : chosen) {
    // Subprotocol names are compared exactly, case included. Naming more than one, even if all
    // were offered, is refused, and no Sec-WebSocket-Protocol field at all passes.
    if (chosen.size() > 1 || std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
      return codec::cat("the server accepted the subprotocol ", codec::quote(protocol),
                        ", which the request never offered");
    }
  }
  return std::nullopt;
}

WsHeadParse parse_ws_frame_head(std::span<const std::uint8_t> bytes, bool in_message) {
  // Checks that need only the first two bytes, reserved bits, opcode and mask, run before the
  // extended length is needed. So such faults show up even when the answer would otherwise be
  // `WsNeedMore`.
  if (bytes.size() < 2) return WsNeedMore{};
  const std::uint8_t b0 = bytes[0], b1 = bytes[1];
  WsFrameHead head;
  head.fin = (b0 & 0x80) != 0;
  // With no extension agreed, bits 0x70 of the first byte must be clear.
  if ((b0 & 0x70) != 0) return WsViolation{"a frame sets reserved bits no extension was agreed for"};
  const std::uint8_t op = b0 & 0x0f;
  // Valid opcodes are 0, 1 and 2 for data and 8, 9 and 10 for control. Any other value, such as 3
  // or 11, is a violation.
  if (op != 0 && op != 1 && op != 2 && (op < 8 || op > 10)) {
    return WsViolation{codec::cat("a frame has the unknown opcode ", static_cast<unsigned>(op))};
  }
  head.opcode = static_cast<WsOpcode>(op);
  // The 0x80 bit of the second byte is the mask bit, and a server must leave it clear.
  if ((b1 & 0x80) != 0) return WsViolation{"a frame from the server is masked"};
  std::uint64_t length = b1 & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (bytes.size() < 4) return WsNeedMore{};
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    at = 4;
    // A 16-bit length must be 126 or more. For example, the bytes 7E 00 7D encode 125, which the
    // 7-bit form could hold, so they are refused.
    if (length < 126) return WsViolation{codec::cat("a frame's length ", length, " is not in its shortest form")};
  } else if (length == 127) {
    if (bytes.size() < 10) return WsNeedMore{};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    at = 10;
    // A 64-bit length must have its top bit clear and must be at least 65536, or the 16-bit form
    // would have served.
    if ((length >> 63) != 0) return WsViolation{"a frame's length has its most significant bit set"};
    if (length < 65536) return WsViolation{codec::cat("a frame's length ", length, " is not in its shortest form")};
  }
  head.length = length;
  head.head_bytes = at;
  // Control frames may arrive in the middle of a fragmented message, so `in_message` does not
  // limit them. Only data opcodes are checked against it.
  if (is_control(head.opcode)) {
    if (!head.fin) return WsViolation{"a control frame is fragmented"};
    if (length > 125) return WsViolation{codec::cat("a control frame carries ", length, " bytes, more than 125")};
  } else if (head.opcode == WsOpcode::Continuation) {
    if (!in_message) return WsViolation{"a continuation frame arrived outside any message"};
  } else if (in_message) {
    return WsViolation{"a new message began before the last one ended"};
  }
  return head;
}

bool is_sendable_close_code(std::uint16_t code) {
  // Turns away 0 to 999, 1004 to 1006, 1015 to 2999 and 5000 and above. Examples are 1005 and
  // 1006, which only mean "no status" or "abnormal end" locally.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::variant<WsCloseParse, WsViolation> parse_ws_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return WsCloseParse{};
  if (payload.size() == 1) return WsViolation{"a close frame carries one byte, too short for a status code"};
  // The code is big-endian: the bytes 03 E8 give 1000.
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!is_sendable_close_code(code)) {
    return WsViolation{codec::cat("a close frame carries the code ", static_cast<unsigned>(code),
                                  ", which no peer may send")};
  }
  // Whatever follows the two code bytes is the reason, possibly empty. It must be whole, valid
  // UTF-8.
  std::string reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  if (!is_utf8(reason)) return WsViolation{"a close frame's reason is not UTF-8"};
  return WsCloseParse{code, std::move(reason)};
}

std::size_t write_ws_client_head(std::span<std::uint8_t, 14> out, WsOpcode opcode, std::uint64_t length,
                                 std::array<std::uint8_t, 4> mask) {
  // FIN is always set, since this client sends every message as a single frame.
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  std::size_t at = 2;
  // For a length of 200, byte 1 is 0xFE (mask bit plus 126) and bytes 2 and 3 are 00 C8. The mask
  // then goes at 4, and the function returns 8.
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length < 65536) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  // The mask always follows the length, so a head is 6, 8 or 14 bytes long.
  std::memcpy(out.data() + at, mask.data(), 4);
  return at + 4;
}

void apply_ws_mask(std::span<std::uint8_t> bytes, std::array<std::uint8_t, 4> mask, std::size_t offset) {
  // The mask is repeated twice into 8 bytes, starting at phase `offset`. For offset 1 this gives
  // m1 m2 m3 m0 m1 m2 m3 m0, so a frame can be masked in several pieces.
  std::array<std::uint8_t, 8> pattern{};
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = mask[(offset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, pattern.data(), 8);
  std::size_t i = 0;
  // Eight bytes are XORed at a time through `memcpy`, which needs no alignment. Loading and
  // storing use the same byte layout, so byte order does not matter.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + i, 8);
    v ^= word;
    std::memcpy(bytes.data() + i, &v, 8);
  }
  // The pattern repeats every 4 bytes, so `i % 8` keeps the same phase as the word loop for the
  // last 0 to 7 bytes.
  for (; i < bytes.size(); ++i) bytes[i] ^= pattern[i % 8];
}

std::array<std::uint8_t, 4> ws_new_mask() {
  std::array<std::uint8_t, 4> mask{};
  random_fill(mask);
  return mask;
}

// State carries over between calls, so a character split across two pieces is still checked as
// one.
bool Utf8Check::feed(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (need_ > 0) {
      // Only the first continuation byte can have a narrower range, set by E0, ED, F0 or F4. After
      // it, the range goes back to 80 to BF.
      if (b < low_ || b > high_) return false;
      --need_;
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    // A lone continuation byte (80 to BF), C0, C1 and F5 or above fall through to the rejection
    // below. For example, C0 80 is refused at its first byte.
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      // With E0 the next byte must be at least A0. E0 9F is refused.
      if (b == 0xE0) low_ = 0xA0;   // no overlong forms
      if (b == 0xED) high_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) low_ = 0x90;
      if (b == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
  }
  return true;
}

bool is_utf8(std::string_view text) {
  Utf8Check check;
  // `complete()` also refuses text that ends partway through a character, such as a lone E2.
  return check.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) &&
         check.complete();
}

}  // namespace zz::net
