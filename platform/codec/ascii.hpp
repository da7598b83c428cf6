// ASCII text helpers: the one trim and the one case fold every layer uses.
#pragma once

#include <string>
#include <string_view>

namespace zz::codec {

// Space, tab, line feed, carriage return, form feed and vertical tab: C's isspace in the C locale.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading and trailing ASCII white space removed.
std::string_view trim_blanks(std::string_view text);

// A-Z turned into a-z; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace zz::codec
