// Standard base64 (RFC 4648 section 4, with padding) and lowercase hexadecimal.
#pragma once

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

std::string hex_encode(std::span<const unsigned char> bytes);
std::string hex_encode(std::string_view bytes);

// Upper- or lowercase digits, an even count; nullopt otherwise.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace zz::codec
