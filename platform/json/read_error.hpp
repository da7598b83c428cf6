// The one failure of the strict reader: what went wrong and where reading stopped.
#pragma once

#include <cstddef>
#include <string>

namespace zz::json {

struct ReadError {
  std::string description;  // "missing field `endpoint`", "invalid type: null, expected u32", ...
  std::size_t line = 1;     // 1-based
  std::size_t column = 0;   // 1-based byte column of the last byte read; 0 before the line's first

  // "{description} at line {line} column {column}".
  std::string text() const;
};

// The display and debug forms, so that a ReadError can be the boxed cause of another error.
std::string describe(const ReadError& e);
std::string debug_describe(const ReadError& e);

}  // namespace zz::json
