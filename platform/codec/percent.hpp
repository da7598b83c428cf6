// Percent-encoding (RFC 3986) as every URL, query, form body and signature of the system writes it.
#pragma once

#include <string>
#include <string_view>

namespace zz::codec {

// Keeps A-Z a-z 0-9 - . _ ~ (and "/" when `keep_slash`) and writes every other byte as %XX with
// upper-case hex digits: without `keep_slash` a value is always exactly one path segment.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Every "%XX" with two hex digits turned into its byte; any other "%" kept as written.
std::string percent_decode(std::string_view text);

}  // namespace zz::codec
