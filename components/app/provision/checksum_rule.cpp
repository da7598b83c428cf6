/*
 * Scans SHA256SUMS text line by line for a file name and returns the digest beside it. Each line
 * is split by walking its UTF-8 sequences, decoding every well-formed one to a code point and
 * testing it for Unicode whitespace. Only the first two tokens are collected, so extra fields
 * after the name never affect the match.
 */
#include "components/app/provision/checksum_rule.hpp"

#include <vector>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::provision {
namespace {

// Assembles the code point of the n-byte sequence at s[i] from the lead byte's payload bits (5, 4
// or 3 for n = 2, 3, 4) and six bits of each continuation byte. For example, bytes E2 80 A8 give
// 0x2000 | 0 | 0x28 = 0x2028.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// The White_Space property of Unicode.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The first two whitespace-separated tokens of the line (fewer when it has fewer).
std::vector<std::string_view> first_two_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size() && tokens.size() < 2) {
    std::size_t n = json::utf8_sequence_length(line, i);
    // A length of 0 marks an ill-formed byte, and such a byte is never taken as whitespace.
    const bool space = n != 0 && is_unicode_space(decode(line, i, n));
    if (n == 0) n = 1;  // an ill-formed byte is part of a token
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A token still open at the end of the line is closed here; for example, "abc  f" yields "abc"
  // at the space run and "f" here.
  if (tokens.size() < 2 && start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

}  // namespace

std::optional<std::string> find_checksum_entry(std::string_view sums, std::string_view file) {
  while (!sums.empty()) {
    const std::size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    sums = end == std::string_view::npos ? std::string_view() : sums.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto tokens = first_two_tokens(line);
    // Blank lines and lines with a digest but no name are skipped, and the search goes on.
    if (tokens.size() < 2) continue;
    std::string_view name = tokens[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    // The first matching line wins even if a later line names the same file. The digest is
    // lowercased so that an uppercase hex entry can equal a lowercase digest.
    if (name == file) return codec::ascii_lower(tokens[0]);
  }
  return std::nullopt;
}

}  // namespace zz::provision
