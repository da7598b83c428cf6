// UTF-8 checks shared by the reader (strict) and by error excerpts (lossy), and the one place that
// counts and cuts text by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zz::json {

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there are not
// one (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD, cut after
// `max_chars` characters.
std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars);

// Counting and cutting UTF-8 text by characters (by lead bytes: the text is taken as well formed).
// The number of characters.
std::size_t utf8_char_count(std::string_view text);
// The first `max_chars` characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);
// The longest tail of at most `max_bytes` bytes that starts at a character.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// The text as Unicode scalar values, each byte that starts no well-formed sequence read as U+FFFD.
std::u32string utf8_code_points(std::string_view text);

// The code point's UTF-8 bytes appended to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zz::json
