/*
 * Header names compared without regard to ASCII case, the token and value checks, and Headers'
 * edits; fields stay in a vector in order, so set and remove scan every field and find returns the
 * earliest match.
 */
#include "platform/net/headers.hpp"

#include <algorithm>

namespace zz::net {

bool header_name_equals(std::string_view a, std::string_view b) {
  // Different lengths can never match, so the loop is skipped.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z is folded: "Content-Type" equals "content-type", and bytes outside ASCII letters
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_http_token(std::string_view text) {
  const auto is_tchar = [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  // Empty text is never a token.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

bool is_sendable_field_value(std::string_view value) {
  // Built with an explicit length of 3 so the NUL is part of the set; a plain C string would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Headers::set(std::string_view name, std::string value) {
  // Removing first puts the new field at the end, not in the old one's position.
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return header_name_equals(f.name, name); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (header_name_equals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

}  // namespace zz::net
