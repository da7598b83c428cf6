/*
 * Checks, counts and converts UTF-8. One scanner decides how far a well-formed sequence runs, and
 * both the strict length check and the lossy copy use it. The counting and cutting functions trust
 * the text and only test for continuation bytes (10xxxxxx).
 */
#include "platform/json/utf8.hpp"

namespace zz::json {
namespace {

// How many bytes of a well-formed prefix start at s[i] (at least 1 for an ill-formed lead), and
// whether the whole sequence is complete. The accepted second-byte ranges exclude overlong forms,
// surrogates and code points beyond U+10FFFF.
struct Scan {
  std::size_t length;
  bool complete;
};

// Precondition: i < s.size(). Only the second byte gets a narrowed range, since the loop resets lo
// and hi after it. A sequence cut off by the end returns the bytes seen and complete false, so E2
// 82 at the end gives {2, false}.
Scan scan(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // E0 needs A0..BF to rule out overlong forms; ED stops at 9F, before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // F0 needs 90..BF to rule out overlong forms; F4 stops at 8F, which is U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {k, k == need};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Scan r = scan(s, i);
  return r.complete ? r.length : 0;
}

std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  // Each step consumes at least one byte, so the loop ends. Each ill-formed run costs one U+FFFD
  // and one of max_chars: for E0 80, E0 fails its second-byte check and 80 is no lead, giving two
  // replacements.
  for (std::size_t i = 0; i < bytes.size() && chars < max_chars; ++chars) {
    const Scan r = scan(bytes, i);
    if (r.complete) {
      out.append(bytes.substr(i, r.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += r.length;
  }
  return out;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // Each step passes one lead byte and its continuation bytes.
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
  }
  return text.substr(0, pos);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = 0;
    switch (n) {
      case 1: c = b(0); break;
      // For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
      case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
      case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The thresholds pick the byte count: U+00E9 takes the two-byte branch and becomes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


}  // namespace zz::json
