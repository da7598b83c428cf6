/*
 * Tests the parts of the WebSocket client that need no socket. It reads a frame head, given
 * whether a fragmented message is still open. It checks a Close payload's code and UTF-8 reason,
 * and it follows UTF-8 through a checker fed in pieces. It also judges a server's 101 answer
 * against the key and the headers the request offered. Each check returns either a value or a text
 * naming what was wrong. The tests look for a substring of that text, so the wording around it may
 * change.
 */
#include "platform/net/websocket_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zz::net {
namespace {

// Copies the characters of a view into the byte vector the parsers take.
std::vector<std::uint8_t> bytes(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// Heads a server may send, and how each one that breaks the protocol is named.
TEST(WsFrameHeadTest, ReadsWhatAServerMaySendAndNamesWhatItMayNot) {
  // in_message says that a data message has begun and not yet ended. That decides whether a
  // continuation frame or a new data frame is allowed.
  struct Row {
    std::string wire;
    bool in_message;
    std::string violation;  // empty: a valid head
    std::uint64_t length = 0;
  } rows[] = {
      {std::string("\x82\x05", 2), false, "", 5},
      {std::string("\x82\x7e\x00\x7e", 4), false, "", 126},
      {std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), false, "", 65536},
      {std::string("\x00\x01", 2), true, "", 1},
      {std::string("\x89\x00", 2), true, "", 0},  // a ping between the pieces of a message
      {std::string("\xc2\x01", 2), false, "reserved bits"},
      {std::string("\x82\x81", 2), false, "masked"},
      {std::string("\x83\x00", 2), false, "unknown opcode 3"},
      {std::string("\x82\x7e\x00\x05", 4), false, "not in its shortest form"},
      {std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\xff\xff", 10), false, "not in its shortest form"},
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), false, "most significant bit"},
      {std::string("\x09\x00", 2), false, "fragmented"},
      {std::string("\x89\x7e\x00\x7e", 4), false, "more than 125"},
      {std::string("\x80\x01", 2), false, "outside any message"},
      {std::string("\x82\x01", 2), true, "before the last one ended"},
  };
  // A worked row: in "\x82\x7e\x00\x7e", 0x82 is FIN with opcode 2. Length byte 0x7e announces a
  // 16-bit length, here 0x007e = 126, so the head is 4 bytes. The same form carrying 5 is refused,
  // because 5 fits in the first byte.
  for (const Row& r : rows) {
    const auto wire = bytes(r.wire);
    auto parsed = parse_ws_frame_head(wire, r.in_message);
    if (r.violation.empty()) {
      // No payload follows any head in these rows, so head_bytes must equal the whole wire: 2, 4
      // or 10 bytes.
      auto* head = std::get_if<WsFrameHead>(&parsed);
      // The wire size is printed because the raw head bytes would not print readably.
      ASSERT_NE(head, nullptr) << r.wire.size();
      EXPECT_EQ(head->length, r.length);
      EXPECT_EQ(head->head_bytes, wire.size());
    } else {
      auto* violation = std::get_if<WsViolation>(&parsed);
      ASSERT_NE(violation, nullptr) << r.violation;
      EXPECT_NE(violation->what.find(r.violation), std::string::npos) << violation->what;
    }
  }
  // A head cut short asks for more rather than failing.
  EXPECT_TRUE(std::holds_alternative<WsNeedMore>(parse_ws_frame_head(bytes(std::string("\x82\x7e\x00", 3)), false)));
}

TEST(WsCloseTest, OnlyCodesAPeerMaySendAndUtf8ReasonsAreAccepted) {
  // Each accepted code is written big-endian and followed by the reason "ok"; 1000, for example,
  // becomes 0x03 0xe8.
  for (std::uint16_t code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
    const std::string wire{static_cast<char>(code >> 8), static_cast<char>(code & 0xff), 'o', 'k'};
    auto parsed = parse_ws_close_payload(bytes(wire));
    ASSERT_TRUE(std::holds_alternative<WsCloseParse>(parsed)) << code;
    EXPECT_EQ(*std::get<WsCloseParse>(parsed).code, code);
    EXPECT_EQ(std::get<WsCloseParse>(parsed).reason, "ok");
  }
  // Refused codes: those under 1000, codes a peer may not put on the wire (1004, 1005, 1006,
  // 1015), the range 1016 to 2999, and 5000 or more.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    const std::string wire{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    EXPECT_TRUE(std::holds_alternative<WsViolation>(parse_ws_close_payload(bytes(wire)))) << code;
  }
  // An empty payload is a close without a status: no code, and no violation.
  EXPECT_FALSE(std::get<WsCloseParse>(parse_ws_close_payload({})).code);
  // One byte is too short to hold a code.
  EXPECT_TRUE(std::holds_alternative<WsViolation>(parse_ws_close_payload(bytes("\x03"))));
  // Code 1000 with a reason that starts a two-byte UTF-8 character and then breaks it off.
  EXPECT_TRUE(std::holds_alternative<WsViolation>(parse_ws_close_payload(bytes("\x03\xe8\xc3\x28"))));
}

TEST(Utf8CheckTest, FollowsCharactersAcrossPieces) {
  // Utf8Check keeps its state across feed calls. "caf\xc3" stops inside a character, so feed
  // accepts it while complete stays false until "\xa9" finishes it. The four-byte character is
  // then split between the two later pieces.
  Utf8Check check;
  EXPECT_TRUE(check.feed(bytes("caf\xc3")));
  EXPECT_FALSE(check.complete());
  EXPECT_TRUE(check.feed(bytes("\xa9 \xf0\x9f")));
  EXPECT_TRUE(check.feed(bytes("\x98\x80")));
  EXPECT_TRUE(check.complete());
  // In order: an overlong form, an encoded surrogate, a code point above U+10FFFF, a byte never
  // valid in UTF-8, and an overlong three-byte form.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xe0\x80\x80"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad.size();
  }
}

TEST(WsUpgradeTest, A101OpensOnlyWhatTheRequestOffered) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(ws_accept_for(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the example of RFC 6455 section 1.3
  // The request offered these two subprotocols and no extension. answer builds a valid 101 head
  // with the correct accept value and appends the given header lines.
  Headers offered{{"sec-websocket-protocol", "lambda-zizorirs, lambda-vuzevoro.port.9000"}};
  auto answer = [&](std::string extra) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" + extra;
  };
  struct Row {
    std::string head;
    std::string refusal;  // empty: it opens
  } rows[] = {
      {answer(""), ""},
      {answer("Sec-WebSocket-Protocol: lambda-zizorirs\r\n"), ""},
      {answer("Sec-WebSocket-Protocol: chat\r\n"), "the server accepted the subprotocol \"chat\", which the request never offered"},
      {answer("Sec-WebSocket-Protocol: lambda-zizorirs, chat\r\n"), "the subprotocol"},
      {answer("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       "the server accepted the extension \"permessage-deflate\", which the request never offered"},
      {"HTTP/1.1 403 Forbidden\r\n", "the server answered 403 Forbidden instead of upgrading to a WebSocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n", "does not upgrade to websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n",
       "does not answer the key"},
  };
  for (const Row& r : rows) {
    auto head = parse_ws_answer_head(r.head);
    ASSERT_TRUE(head) << r.head;
    // ws_upgrade_refusal returns no text when the answer opens the socket. Otherwise it returns
    // why not: a status other than 101, a missing Upgrade, a wrong accept value, or a subprotocol
    // or extension that was never offered. The fourth row shows that every name in a comma list
    // must have been offered.
    auto refusal = ws_upgrade_refusal(*head, offered, key);
    if (r.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal) << r.head;
      EXPECT_NE(refusal->find(r.refusal), std::string::npos) << *refusal;
    }
  }
  // A status line that is not HTTP is not parsed as a head at all, so it never reaches the refusal
  // check.
  EXPECT_FALSE(parse_ws_answer_head("SSH-2.0-OpenSSH\r\n"));
}

}  // namespace
}  // namespace zz::net
