// A compact JSON writer: members in the order they are written, no blanks between tokens.
// Strings keep non-ASCII characters as their UTF-8 bytes and escape only the quotation mark, the
// reverse solidus and control characters; a byte that is not UTF-8 becomes U+FFFD, so the output
// is always valid JSON and writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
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
  // The shortest text that reads back as the same double, always with a decimal point or an
  // exponent (2.0, 0.5, 1e20); null for NaN and the infinities, which JSON cannot hold.
  Writer& float_number(double value);
  Writer& boolean(bool value);
  Writer& null();
  // The value, or null when there is none.
  Writer& string_or_null(const std::optional<std::string>& text) { return text ? string(*text) : null(); }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace zz::json
