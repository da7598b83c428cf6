/*
 * Trims the whitespace sequences listed in kWhiteSpace off both ends of a view without copying;
 * the returned view points into the caller's text.
 */
#include "platform/codec/unicode_space.hpp"

namespace zz::codec {
namespace {

constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Passes repeat until none removes anything, since stripping one sequence can expose another
  // listed earlier.
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        again = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return text;
}

}  // namespace zz::codec
