// The notations reprs write values in: quoted text, Some(..)/None, shortest floats, and the two
// spellings of booleans.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/text.hpp"

namespace zz::py {

// "text" with quotes, backslashes and control characters escaped.
inline std::string repr_text(std::string_view s) { return codec::quote(s); }
// 300, 1.5, 0.25: shortest, never in exponent notation.
inline std::string repr_float(double v) { return codec::plain_float(v); }
// true / false, as Region writes is_supported.
inline const char* repr_bool_lower(bool b) { return b ? "true" : "false"; }
// True / False, as Python writes them.
inline const char* repr_bool_py(bool b) { return b ? "True" : "False"; }

// Some(<shown>) or None.
template <class T, class Show>
std::string repr_optional(const std::optional<T>& v, Show&& show) {
  return v ? "Some(" + std::string(show(*v)) + ")" : std::string("None");
}

}  // namespace zz::py
