// A strict pull tokenizer over one JSON text. It reads exactly what the typed layer asks for and
// reports every failure with the line and column where reading stopped. It never allocates beyond
// the strings it hands out, never recurses deeper than the nesting limit, and accepts only
// well-formed UTF-8 inside strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/expected.hpp"
#include "platform/json/read_error.hpp"

namespace zz::json {

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// A number token as written: `integer` when it has neither a fraction nor an exponent.
struct NumberToken {
  std::string_view text;
  bool integer = true;
  bool negative = false;
};

template <class T>
using Read = Expected<T, ReadError>;

class Cursor {
 public:
  // Arrays and objects nested this many levels deep are refused.
  static constexpr std::size_t kNestingLimit = 128;

  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips blanks and tells what kind of value starts next, without consuming it.
  Read<Kind> peek();

  Read<void> read_null();
  Read<bool> read_bool();
  Read<NumberToken> read_number();
  Read<std::string> read_string();
  // A string without copying it when it holds no escape: the value as written, a view of the
  // text; otherwise nothing, and the unescaped value in `unescaped`.
  Read<std::optional<std::string_view>> read_string_in_place(std::string& unescaped);
  // The value of a number token as a double; a magnitude beyond the double range is refused,
  // one below its smallest subnormal reads as zero.
  Read<double> number_value(const NumberToken& n);

  // Containers: `first` starts true and is kept by the caller for the container it opened.
  Read<void> enter_array();
  // True when another element follows; false once the closing bracket is consumed.
  Read<bool> next_element(bool& first);
  Read<void> enter_object();
  // The next key, its colon consumed; none once the closing brace is consumed.
  Read<std::optional<std::string>> next_key(bool& first);

  // Reads over one value of any kind, checking it as strictly as any other.
  Read<void> skip_value();
  // After the one value only blanks may follow.
  Read<void> finish();

  // "invalid type: {found}, expected {expected}", having read the head of the offending value
  // (a whole scalar; the opening bracket of a container).
  ReadError invalid_type(std::string_view expected);
  ReadError error(std::string description) const;

  // How the next value is shown in a type error: string "x", integer `5`, floating point `2.0`,
  // boolean `true`, null, sequence, map.
  static std::string found_number(const NumberToken& n, double value);

 private:
  void skip_blanks();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  ReadError error_at_next(std::string description);  // consumes the offending byte first
  Read<void> expect_literal(std::string_view word);
  template <bool Keep>
  Read<void> scan_string(std::string* out);
  Read<void> read_escape(std::string* out, bool keep);
  Read<std::uint32_t> read_hex4();
  Read<void> enter(char open);
  Read<std::string> describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace zz::json
