// Standard base64 (RFC 4648 section 4, with padding) and lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zz::codec {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of four, padding is required, characters outside the alphabet
// (whitespace included) and non-zero trailing bits are refused. nullopt when refused.
std::optional<std::string> base64_decode(std::string_view text);

// The room base64_decode_into needs for `length` characters of text.
constexpr std::size_t base64_decoded_size_max(std::size_t length) { return length / 4 * 3; }
// base64_decode straight into `out`, which has base64_decoded_size_max(text.size()) bytes of room:
// the bytes written, or nullopt when refused (what `out` then holds is unspecified).
std::optional<std::size_t> base64_decode_into(std::string_view text, char* out);
// Whether base64_decode_into accepts `text`, found without decoding it: a few times cheaper, for
// text that is checked in one place and decoded in another.
bool base64_decodes(std::string_view text);

std::string hex_encode(std::span<const unsigned char> bytes);
std::string hex_encode(std::string_view bytes);

// Upper- or lowercase digits, an even count; nullopt otherwise.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace zz::codec
