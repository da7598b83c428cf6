/*
 * Implements the Cursor pull tokenizer. Each read method skips blanks, checks the bytes at pos_,
 * and moves past exactly one token, or returns a ReadError holding the line and column where
 * reading stopped. Containers are walked with enter_array or enter_object, then next_element or
 * next_key in a loop that uses a flag held by the caller; depth_ rises on entry and falls when the
 * closing bracket is consumed. Strings go through scan_string, which copies or only validates
 * depending on Keep, and plain_run skips unescaped ASCII in bulk.
 */
#include "platform/json/cursor.hpp"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::json {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How many bytes from `at` on are plain string text: none is a quote, a backslash, a control
// character or part of a multi-byte sequence. Long strings (base64 output of tens of KiB) are
// scanned 16 bytes at a time.
std::size_t plain_run(std::string_view text, std::size_t at) {
  const std::size_t start = at;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Only whole 16-byte blocks are loaded, and the byte loop below finishes the tail, so no load
  // reads past the text.
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // A signed comparison: bytes from 0x80 on are negative, so one test finds them with the controls.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                       _mm_cmplt_epi8(bytes, space));
    // The lowest set bit of the mask marks the first stopping byte in the block: mask 0b1000 stops
    // at offset 3.
    if (const int mask = _mm_movemask_epi8(stops)) return at + static_cast<std::size_t>(__builtin_ctz(mask)) - start;
  }
#endif
  for (; at < text.size(); ++at) {
    const auto b = static_cast<unsigned char>(text[at]);
    // Bytes from 0x80 on end the run, so that scan_string can check the multi-byte sequence they
    // begin.
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
  }
  return at - start;
}

}  // namespace

ReadError Cursor::error(std::string description) const {
  ReadError e{std::move(description), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = pos_ - line_start;
  return e;
}

// Steps over the offending byte so the column points just past it; at the end of input nothing is
// consumed.
ReadError Cursor::error_at_next(std::string description) {
  if (!at_end()) ++pos_;
  return error(std::move(description));
}

void Cursor::skip_blanks() {
  while (!at_end() && is_blank(current())) ++pos_;
}

// Decides from the first byte only, so `nul` is reported as Null here and fails later in
// read_null.
Read<Kind> Cursor::peek() {
  skip_blanks();
  if (at_end()) return unexpected(error("end of input while parsing a value"));
  switch (current()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (current() == '-' || is_digit(current())) return Kind::Number;
      return unexpected(error_at_next("expected a value"));
  }
}

// Compares byte by byte, so `tru` at the end of input is an end-of-input error, while `trux` is an
// invalid literal.
Read<void> Cursor::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return unexpected(error("end of input while parsing a value"));
    if (current() != c) return unexpected(error_at_next("invalid literal"));
    ++pos_;
  }
  return {};
}

Read<void> Cursor::read_null() {
  skip_blanks();
  return expect_literal("null");
}

// Any first byte other than `t` is read as the start of `false`, so a bad byte fails inside
// expect_literal.
Read<bool> Cursor::read_bool() {
  skip_blanks();
  if (!at_end() && current() == 't') {
    ZZ_CHECK(expect_literal("true"));
    return true;
  }
  ZZ_CHECK(expect_literal("false"));
  return false;
}

// Checks the JSON number grammar without converting: an optional minus, then a lone 0 or a run of
// digits, then an optional fraction and an optional signed exponent. The token text is a view into
// the input.
Read<NumberToken> Cursor::read_number() {
  skip_blanks();
  const std::size_t start = pos_;
  NumberToken n;
  auto digits = [&]() -> Read<void> {
    if (at_end()) return unexpected(error("end of input while parsing a value"));
    if (!is_digit(current())) return unexpected(error_at_next("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
    return {};
  };
  if (!at_end() && current() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) return unexpected(error("end of input while parsing a value"));
  if (current() == '0') {
    ++pos_;
    // A leading zero stands alone: 01 is not a number.
    if (!at_end() && is_digit(current())) return unexpected(error_at_next("invalid number"));
  } else {
    // A leading `+`, `.` or letter fails here as an invalid number.
    ZZ_CHECK(digits());
  }
  if (!at_end() && current() == '.') {
    n.integer = false;
    ++pos_;
    ZZ_CHECK(digits());
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    n.integer = false;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    ZZ_CHECK(digits());
  }
  n.text = text_.substr(start, pos_ - start);
  return n;
}

Read<double> Cursor::number_value(const NumberToken& n) {
  double v = 0;
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  auto res = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars reports magnitudes that are too large and too small alike as out of range, so the
  // token text decides which case applies.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    long exponent = 0;
    const auto e = n.text.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp_text = n.text.substr(e + 1);
      const bool neg = !exp_text.empty() && exp_text[0] == '-';
      if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
      long magnitude = 0;
      // Exponent digits are capped at one million, so a very long exponent cannot overflow the
      // long.
      for (char c : exp_text) magnitude = std::min(magnitude * 10 + (c - '0'), 1'000'000L);
      exponent = neg ? -magnitude : magnitude;
    }
    const std::string_view mantissa = n.text.substr(0, e);
    const auto dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    // Finds the first nonzero digit of the integer part. For `12e400`, position is 1 and 1 + 400 >
    // 0, so the number is too large. For `0.0001e-400`, the fraction gives position -4, and -404
    // reads as zero.
    const auto nz = int_part.find_first_not_of("-0");
    long position;  // decimal exponent of the leading significant digit
    if (nz != std::string_view::npos) {
      position = static_cast<long>(int_part.size() - nz) - 1;
    } else {
      const std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
      const auto fnz = frac.find_first_not_of('0');
      position = fnz == std::string_view::npos ? -1'000'000L : -static_cast<long>(fnz) - 1;
    }
    // A mantissa of only zeros gets position -1000000 and so always reads as a zero, which keeps
    // the token's sign.
    if (position + exponent > 0) return unexpected(error("number out of range"));
    return n.negative ? -0.0 : 0.0;
  }
  // Any other failure, or text that from_chars left unconsumed, is refused.
  if (res.ec != std::errc() || res.ptr != last) return unexpected(error("invalid number"));
  return v;
}

// Reads exactly four hex digits, in either case, so the result is below 0x10000; `00e9` gives
// 0xE9.
Read<std::uint32_t> Cursor::read_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return unexpected(error("end of input while parsing a string"));
    const char c = current();
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return unexpected(error_at_next("invalid escape"));
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

Read<void> Cursor::read_escape(std::string* out, bool keep) {
  // At the byte after the backslash.
  if (at_end()) return unexpected(error("end of input while parsing a string"));
  const char c = current();
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      ++pos_;
      std::uint32_t cp = ZZ_TRY(read_hex4());
      // A low surrogate on its own is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return unexpected(error("unpaired surrogate in a \\u escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed at once by an escaped low one.
        for (char want : {'\\', 'u'}) {
          if (at_end()) return unexpected(error("end of input while parsing a string"));
          if (current() != want) return unexpected(error("unpaired surrogate in a \\u escape"));
          ++pos_;
        }
        const std::uint32_t low = ZZ_TRY(read_hex4());
        if (low < 0xDC00 || low > 0xDFFF) return unexpected(error("unpaired surrogate in a \\u escape"));
        // Combines the pair: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (keep) append_utf8(*out, cp);
      return {};
    }
    default:
      return unexpected(error_at_next("invalid escape"));
  }
  // Single-character escapes consume their letter here.
  ++pos_;
  if (keep) out->push_back(plain);
  return {};
}

// Steps over the byte at pos_ as the opening quote. With Keep false nothing is written through
// out, so callers pass null.
template <bool Keep>
Read<void> Cursor::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run = pos_;
    // Each plain run is appended in one piece, and the rest of the loop handles the single byte
    // that stopped it.
    pos_ += plain_run(text_, pos_);
    if constexpr (Keep) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return unexpected(error("end of input while parsing a string"));
    const auto b = static_cast<unsigned char>(current());
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b == '\\') {
      ++pos_;
      ZZ_CHECK(read_escape(out, Keep));
    } else if (b < 0x20) {
      return unexpected(error_at_next("control character in a string"));
    } else {
      // A byte from 0x80 on must begin a well-formed UTF-8 sequence, which is copied whole when
      // kept; a length of 0 marks it as ill-formed.
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return unexpected(error_at_next("invalid UTF-8 in a string"));
      if constexpr (Keep) out->append(text_.substr(pos_, len));
      pos_ += len;
    }
  }
}

Read<std::string> Cursor::read_string() {
  skip_blanks();
  std::string out;
  ZZ_CHECK(scan_string<true>(&out));
  return out;
}

// Validates first without copying. If the text between the quotes holds a backslash, it rewinds to
// start and scans again, this time unescaping into the caller's buffer.
Read<std::optional<std::string_view>> Cursor::read_string_in_place(std::string& unescaped) {
  skip_blanks();
  const std::size_t start = pos_;
  ZZ_CHECK(scan_string<false>(nullptr));
  // Minus two drops the opening and closing quotes.
  const std::string_view written = text_.substr(start + 1, pos_ - start - 2);
  if (written.find('\\') == std::string_view::npos) return written;
  pos_ = start;
  unescaped.clear();
  ZZ_CHECK(scan_string<true>(&unescaped));
  return std::optional<std::string_view>();
}

Read<void> Cursor::enter(char open) {
  skip_blanks();
  if (at_end() || current() != open) return unexpected(error_at_next("expected a value"));
  ++pos_;
  // The check runs after the bracket is consumed and depth_ is raised. With a limit of 128, the
  // 128th nested container is refused.
  if (++depth_ >= kNestingLimit) return unexpected(error("nesting limit exceeded"));
  return {};
}

Read<void> Cursor::enter_array() { return enter('['); }
Read<void> Cursor::enter_object() { return enter('{'); }

// The first call only checks for an immediate `]`. Later calls require a comma, and a comma
// followed by `]` is refused as a trailing comma.
Read<bool> Cursor::next_element(bool& first) {
  skip_blanks();
  if (at_end()) return unexpected(error("end of input while parsing a list"));
  if (current() == ']') {
    ++pos_;
    // Balances the depth raised in enter.
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (current() != ',') return unexpected(error_at_next("expected `,` or `]`"));
  ++pos_;
  skip_blanks();
  if (at_end()) return unexpected(error("end of input while parsing a value"));
  if (current() == ']') return unexpected(error_at_next("trailing comma"));
  return true;
}

Read<std::optional<std::string>> Cursor::next_key(bool& first) {
  skip_blanks();
  if (at_end()) return unexpected(error("end of input while parsing an object"));
  if (current() == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string>();
  }
  if (!first) {
    if (current() != ',') return unexpected(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_blanks();
    if (at_end()) return unexpected(error("end of input while parsing an object"));
    if (current() == '}') return unexpected(error_at_next("trailing comma"));
  }
  first = false;
  if (current() != '"') return unexpected(error_at_next("key must be a string"));
  std::string key;
  // Keys are always copied and unescaped.
  ZZ_CHECK(scan_string<true>(&key));
  skip_blanks();
  if (at_end()) return unexpected(error("end of input while parsing an object"));
  if (current() != ':') return unexpected(error_at_next("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Recursion follows container nesting, which enter bounds. Fractions and exponents are converted
// so that an out-of-range float is refused even while skipping, but integers are only checked for
// syntax.
Read<void> Cursor::skip_value() {
  const Kind kind = ZZ_TRY(peek());
  switch (kind) {
    case Kind::Null: return read_null();
    case Kind::Boolean: ZZ_CHECK(read_bool()); return {};
    case Kind::Number: {
      const NumberToken n = ZZ_TRY(read_number());
      if (!n.integer) ZZ_CHECK(number_value(n));
      return {};
    }
    case Kind::String: return scan_string<false>(nullptr);
    case Kind::Array: {
      ZZ_CHECK(enter_array());
      bool first = true;
      while (ZZ_TRY(next_element(first))) ZZ_CHECK(skip_value());
      return {};
    }
    case Kind::Object: {
      ZZ_CHECK(enter_object());
      bool first = true;
      while (ZZ_TRY(next_key(first))) ZZ_CHECK(skip_value());
      return {};
    }
  }
  return {};
}

Read<void> Cursor::finish() {
  skip_blanks();
  if (!at_end()) return unexpected(error_at_next("trailing characters"));
  return {};
}

std::string Cursor::found_number(const NumberToken& n, double value) {
  if (n.integer) return codec::cat("integer `", n.text, "`");
  std::string text = codec::plain_float(value);
  // Integers are shown as written. A float's formatted text gains `.0` when it has no point, so
  // its kind stays visible.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text.append(".0");
  return codec::cat("floating point `", text, "`");
}

// Consumes a whole scalar but only the opening bracket of a container, and depth_ is not raised
// for it.
Read<std::string> Cursor::describe_next() {
  const Kind kind = ZZ_TRY(peek());
  switch (kind) {
    case Kind::Null: ZZ_CHECK(read_null()); return std::string("null");
    case Kind::Boolean: return std::string(ZZ_TRY(read_bool()) ? "boolean `true`" : "boolean `false`");
    case Kind::Number: {
      const NumberToken n = ZZ_TRY(read_number());
      // An integer's value is not converted, since found_number shows integers from their text.
      const double v = n.integer ? 0.0 : ZZ_TRY(number_value(n));
      return found_number(n, v);
    }
    case Kind::String: return codec::cat("string ", codec::quote(ZZ_TRY(read_string())));
    case Kind::Array: ++pos_; return std::string("sequence");
    case Kind::Object: ++pos_; return std::string("map");
  }
  return std::string();
}

ReadError Cursor::invalid_type(std::string_view expected) {
  auto found = describe_next();
  // If the offending value cannot be read, the read error is returned in place of the type error.
  if (!found) return std::move(found).error();
  return error(codec::cat("invalid type: ", *found, ", expected ", expected));
}

}  // namespace zz::json
