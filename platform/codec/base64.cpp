#include "platform/codec/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/codec/base64_wide.hpp"

namespace zz::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

// Whole quads decode through four tables, one per position, each giving its digit's bits already
// in place in a 32-bit word whose first three bytes in memory are the quad's three bytes: a quad
// is four lookups, three ORs and one store, with no branch per character. A character outside the
// alphabet sets the fourth byte, which is checked once for the whole text.
constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr int kByteShift[4] = {kLittle ? 0 : 24, kLittle ? 8 : 16, kLittle ? 16 : 8, kLittle ? 24 : 0};
constexpr std::uint32_t kRefused = 0xffu << kByteShift[3];

constexpr std::array<std::uint32_t, 256> make_quad_table(int position) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int d = kDecode[c];
    if (d < 0) {
      table[c] = kRefused;
      continue;
    }
    const auto u = static_cast<std::uint32_t>(d);
    switch (position) {
      case 0: table[c] = (u << 2) << kByteShift[0]; break;
      case 1: table[c] = (u >> 4) << kByteShift[0] | ((u & 15) << 4) << kByteShift[1]; break;
      case 2: table[c] = (u >> 2) << kByteShift[1] | ((u & 3) << 6) << kByteShift[2]; break;
      default: table[c] = u << kByteShift[2]; break;
    }
  }
  return table;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kQuad = {make_quad_table(0), make_quad_table(1),
                                                                 make_quad_table(2), make_quad_table(3)};

std::uint32_t quad_word(const unsigned char* in) {
  return kQuad[0][in[0]] | kQuad[1][in[1]] | kQuad[2][in[2]] | kQuad[3][in[3]];
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<std::size_t> base64_decode_into(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const last = in + text.size() - 4;
  char* o = out;
  if (!detail::base64_decode_wide(in, in + text.size(), o)) return std::nullopt;
  // Every quad but the last is four digits. Each is stored as a whole word whose fourth byte the
  // next quad overwrites; the one before the last is stored as three bytes, so nothing is written
  // past the decoded size.
  std::uint32_t seen = 0;
  for (; last - in >= 16 + 4; in += 16, o += 12) {
    const std::uint32_t w0 = quad_word(in), w1 = quad_word(in + 4), w2 = quad_word(in + 8), w3 = quad_word(in + 12);
    seen |= w0 | w1 | w2 | w3;
    std::memcpy(o, &w0, 4);
    std::memcpy(o + 3, &w1, 4);
    std::memcpy(o + 6, &w2, 4);
    std::memcpy(o + 9, &w3, 4);
  }
  for (; in < last; in += 4, o += 3) {
    const std::uint32_t w = quad_word(in);
    seen |= w;
    std::memcpy(o, &w, 3);
  }
  if (seen & kRefused) return std::nullopt;
  const std::size_t digits = 4 - padding;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    v <<= 6;
    if (k >= digits) continue;
    const int d = kDecode[in[k]];
    if (d < 0) return std::nullopt;
    v |= static_cast<std::uint32_t>(d);
  }
  *o++ = static_cast<char>(v >> 16);
  if (digits >= 3) *o++ = static_cast<char>((v >> 8) & 0xff);
  if (digits == 4) *o++ = static_cast<char>(v & 0xff);
  // Bits below the last whole byte must be zero, so that every byte string has one encoding.
  if (digits == 2 && (v & 0xffff) != 0) return std::nullopt;
  if (digits == 3 && (v & 0xff) != 0) return std::nullopt;
  return static_cast<std::size_t>(o - out);
}

bool base64_decodes(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const last = in + text.size() - 4;
  if (!detail::base64_check_wide(in, last)) return false;
  // A character outside the alphabet has the sign bit of its table entry.
  std::int8_t seen = 0;
  for (; in < last; ++in) seen |= kDecode[*in];
  if (seen < 0) return false;
  // The last quad as base64_decode_into reads it: its padding, then its digits and their trailing bits.
  const std::size_t digits = last[3] != '=' ? 4 : last[2] != '=' ? 3 : 2;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = kDecode[last[k]];
    if (d < 0) return false;
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  if (digits == 2) return (v & 0xf) == 0;
  if (digits == 3) return (v & 0x3) == 0;
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(base64_decoded_size_max(text.size()), '\0');
  auto written = base64_decode_into(text, out.data());
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace zz::codec
