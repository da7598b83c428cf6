/*
 * Trims ASCII white space from both ends of a view and lowercases A-Z, leaving every other byte,
 * non-ASCII ones included, as it was.
 */
#include "platform/codec/ascii.hpp"

namespace zz::codec {

// The result is a view into the caller's text, which must outlive it; text that is all blanks
// gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zz::codec
