// A compact JSON writer: members in the order they are written, no blanks between tokens.
// Strings keep non-ASCII characters as their UTF-8 bytes and escape only the quotation mark, the
// reverse solidus and control characters; a byte that is not UTF-8 becomes U+FFFD, so the output
// is always valid JSON and writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zz::json {

// Appends `text` as a JSON string literal.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(std::uint64_t value);
  Writer& boolean(bool value);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace zz::json
