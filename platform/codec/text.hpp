// Text renderings shared by messages and reprs: quoted strings and float texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zz::codec {

// The text in double quotes with `"`, `\`, line feed, carriage return, tab and NUL escaped as
// \" \\ \n \r \t \0, and every other control character as \u{hex}. Bytes that are not UTF-8 are
// written as \x{hex} so that nothing is lost.
std::string quote(std::string_view text);
// The same escapes without the quotes, and with `"` and `\` left as they are: for text quoted from
// the wire into a message (an error body's start), so that it cannot drive a terminal or forge a
// log line wherever the message is shown.
std::string escape_controls(std::string_view text);

// The shortest decimal text that reads back as the same double, never in exponent notation, a whole
// number without a decimal point: 300, 1.5, 0.25, 100000000000000000000, inf, -inf, NaN.
std::string plain_float(double value);

// A float as debugging output writes it: always a decimal point or an exponent: -1.0, 0.5, 1e20,
// 1e-5, 1.5e-7, inf, NaN. Magnitudes of 1e16 and more or below 1e-4 use the exponent form.
std::string debug_float(double value);

// Concatenates the display forms of its arguments.
inline void append_to(std::string& out, std::string_view s) { out.append(s); }
inline void append_to(std::string& out, const char* s) { out.append(s); }
inline void append_to(std::string& out, const std::string& s) { out.append(s); }
inline void append_to(std::string& out, char c) { out.push_back(c); }
void append_to(std::string& out, std::int64_t v);
void append_to(std::string& out, std::uint64_t v);
inline void append_to(std::string& out, int v) { append_to(out, static_cast<std::int64_t>(v)); }
inline void append_to(std::string& out, long long v) { append_to(out, static_cast<std::int64_t>(v)); }
inline void append_to(std::string& out, unsigned v) { append_to(out, static_cast<std::uint64_t>(v)); }
inline void append_to(std::string& out, unsigned long long v) { append_to(out, static_cast<std::uint64_t>(v)); }

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (append_to(out, args), ...);
  return out;
}

// The pieces with `separator` between each two.
inline std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace zz::codec
