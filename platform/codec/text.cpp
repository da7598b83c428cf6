/*
 * Renders strings and doubles as text. quote and escape_controls share one escaper that walks the
 * text one UTF-8 sequence at a time, passes printable sequences through, and writes control
 * characters and stray bytes as hex escapes. plain_float and debug_float both take the shortest
 * round-trip digits and decimal exponent from std::to_chars. They then lay these out positionally
 * or, for debug_float's extreme magnitudes, in exponent form. NaN, infinities and zeros are
 * settled before any digits are taken.
 */
#include "platform/codec/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zz::codec {
namespace {

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s{%x}", prefix, value);
  out.append(buf);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { cp = b0; return 1; }
  std::size_t len;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text counts as not UTF-8.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 yields 0, under the two-byte minimum of 0x80), surrogates, and
  // values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The shortest round-trip digits of |value| and the decimal exponent of the first digit:
// value = 0.d1d2d3... x 10^(exponent+1), i.e. d1.d2d3... x 10^exponent.
void shortest_digits(double value, std::string& digits, int& exponent) {
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits: 1500.0 becomes
  // "1.5e+03", so digits "15" and exponent 3; atoi then reads "+03" as 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

bool special_float(std::string& out, double value) {
  if (std::isnan(value)) { out = "NaN"; return true; }
  if (std::isinf(value)) { out = value < 0 ? "-inf" : "inf"; return true; }
  return false;
}

// Positional text of digits x 10^exponent (see shortest_digits); `min_fraction` forces ".0".
std::string positional(bool negative, const std::string& digits, int exponent, bool min_fraction) {
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out.append("0.");
    // Zeros go between the point and the first digit: digits "25" with exponent -2 give "0.025".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (exponent + 1 >= n) {
    out.append(digits);
    // A whole number: digits "15" with exponent 3 are padded to "1500".
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    if (min_fraction) out.append(".0");
  } else {
    // The point falls inside the digits: "15" with exponent 0 gives "1.5".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}


// The escaping of `quote`; `"` and `\` only when the text goes between quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // A byte that starts no valid sequence is written alone, and the scan moves on one byte, so
      // the next byte gets its own chance to start a sequence.
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append(quoted ? "\\\"" : "\""); break;
      case '\\': out.append(quoted ? "\\\\" : "\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        // Covers the C0 controls and DEL through the C1 range; the named escapes above are matched
        // first.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          append_hex_escape(out, "\\u", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string plain_float(double value) {
  std::string out;
  if (special_float(out, value)) return out;
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  std::string digits;
  int exponent;
  shortest_digits(value, digits, exponent);
  return positional(std::signbit(value), digits, exponent, false);
}

std::string debug_float(double value) {
  std::string out;
  if (special_float(out, value)) return out;
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string digits;
  int exponent;
  shortest_digits(value, digits, exponent);
  const double magnitude = std::fabs(value);
  // For example, 1.5e-7 has digits "15" and exponent -7 and comes out as "1.5e-7"; 1e20 has a
  // single digit and so gets no point.
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    if (std::signbit(value)) out.push_back('-');
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
    return out;
  }
  return positional(std::signbit(value), digits, exponent, true);
}

void append_to(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_to(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace zz::codec
