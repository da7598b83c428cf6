/*
 * Percent-encodes through Boost.URL's encode, whose character set decides which bytes stay
 * literal, and decodes by hand with a small hex-digit helper; decoding accepts any input and never
 * fails.
 */
#include "platform/codec/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace zz::codec {
namespace {

// Built at compile time as the unreserved set plus '/', and used only when keep_slash is set.
constexpr boost::urls::grammar::lut_chars kUnreservedAndSlash = boost::urls::unreserved_chars + '/';

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, bool keep_slash) {
  const boost::urls::string_view in(text.data(), text.size());
  return keep_slash ? boost::urls::encode(in, kUnreservedAndSlash) : boost::urls::encode(in, boost::urls::unreserved_chars);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two hex digits, so with the loop's ++i a whole "%2F" is consumed after pushing
      // '/'.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zz::codec
