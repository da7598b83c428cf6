/*
 * Produces compact JSON text. append_string quotes a string and escapes what JSON requires. Writer
 * appends tokens to one buffer and uses need_comma_ to place commas, so callers call begin, key,
 * value and end methods in document order and then read text().
 */
#include "platform/json/writer.hpp"

#include <cmath>

#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A whole well-formed sequence is copied as is; each byte that starts none becomes one U+FFFD.
    if (b >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Every key and value passes here. Trace {"a":1,"b":2}: begin_object clears the flag, so key a
// gets no comma; the number sets the flag, so key b gets one.
void Writer::before_value() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;  // the value follows the colon directly
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  codec::append_to(out_, value);
  return *this;
}

Writer& Writer::float_number(double value) {
  // Non-finite values become null through null(), so before_value runs only once.
  if (!std::isfinite(value)) return null();
  before_value();
  out_.append(codec::debug_float(value));
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

}  // namespace zz::json
