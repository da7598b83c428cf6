/*
 * Turns a ReadError into text: the display form is a sentence ending in its line and column, and
 * the debug form names all three fields with the description quoted.
 */
#include "platform/json/read_error.hpp"

#include "platform/codec/text.hpp"

namespace zz::json {

std::string ReadError::text() const {
  return codec::cat(description, " at line ", static_cast<std::uint64_t>(line), " column ",
                    static_cast<std::uint64_t>(column));
}

std::string describe(const ReadError& e) { return e.text(); }

std::string debug_describe(const ReadError& e) {
  return codec::cat("ReadError { description: ", codec::quote(e.description),
                    ", line: ", static_cast<std::uint64_t>(e.line),
                    ", column: ", static_cast<std::uint64_t>(e.column), " }");
}

}  // namespace zz::json
