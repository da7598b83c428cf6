// The typed layer over Cursor: reads a JSON text straight into C++ records, strictly.
//
// A record type R opts in by specialising RecordShape<R> with its name (as read errors show it)
// and its members in the record's own order:
//
//   template <> struct zz::json::RecordShape<Idle> {
//     static constexpr std::string_view name = "Idle";
//     static constexpr auto members = std::make_tuple(member("maxIdle", &Idle::max_idle), ...);
//   };
//
// A member of type std::optional<T> is optional (absent or null reads as none); a member declared
// with `member_or_default` keeps the record's default when absent but refuses null; any other
// member is required. Member types: std::string, StringInPlace, std::int32_t, std::uint32_t, std::uint64_t,
// double (any number), bool, std::vector<T>, std::map<std::string, std::string> and records.
//
// The rules: exactly one value followed only by blanks; unknown keys skipped whatever their value;
// a known key given twice refused; the first missing required member, in record order, named; a
// record may also come as an array of its member values in order (the positional form), which may
// leave trailing optional members off when the shape sets `static constexpr bool optional_tail = true`.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/codec/text.hpp"
#include "platform/json/cursor.hpp"

namespace zz::json {

template <class R>
struct RecordShape;

template <class R, class M>
struct Member {
  std::string_view key;
  M R::*ptr;
  bool defaults_when_absent = false;
};

template <class R, class M>
constexpr Member<R, M> member(std::string_view key, M R::*ptr) {
  return {key, ptr};
}

// Absent: the value the record was made with. Present: a value of the member's type (null included
// only when that type is optional).
template <class R, class M>
constexpr Member<R, M> member_or_default(std::string_view key, M R::*ptr) {
  return {key, ptr, true};
}

template <class T>
concept Record = requires {
  { RecordShape<T>::name } -> std::convertible_to<std::string_view>;
  RecordShape<T>::members;
};

template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static std::string expected() { return "a string"; }
  static Read<std::string> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::String) return unexpected(c.invalid_type("a string"));
    return c.read_string();
  }
};

// A string member read without a copy when it holds no escape, for long values read once (exec
// output in base64): it then views the document, so the record must not outlive the text.
struct StringInPlace {
  std::string_view written;              // the value as written, when it held no escape
  std::optional<std::string> unescaped;  // the value, when it did
  std::string_view text() const { return unescaped ? std::string_view(*unescaped) : written; }
};

template <>
struct Decoder<StringInPlace> {
  static std::string expected() { return "a string"; }
  static Read<StringInPlace> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::String) return unexpected(c.invalid_type("a string"));
    StringInPlace out;
    std::string unescaped;
    if (auto written = ZZ_TRY(c.read_string_in_place(unescaped))) {
      out.written = *written;
    } else {
      out.unescaped = std::move(unescaped);
    }
    return out;
  }
};

template <>
struct Decoder<bool> {
  static std::string expected() { return "a boolean"; }
  static Read<bool> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Boolean) return unexpected(c.invalid_type("a boolean"));
    return c.read_bool();
  }
};

// Epoch seconds and any other number: integers and fractions, with or without exponent.
template <>
struct Decoder<double> {
  static std::string expected() { return "f64"; }
  static Read<double> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Number) return unexpected(c.invalid_type("f64"));
    const NumberToken n = ZZ_TRY(c.read_number());
    return c.number_value(n);
  }
};

// Unsigned integers: a fraction or exponent is the wrong kind; a sign or excess is a wrong value.
template <class U>
  requires(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>)
struct Decoder<U> {
  static std::string expected() { return sizeof(U) == 4 ? "u32" : "u64"; }
  static Read<U> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Number) return unexpected(c.invalid_type(expected()));
    const NumberToken n = ZZ_TRY(c.read_number());
    if (!n.integer) {
      const double v = ZZ_TRY(c.number_value(n));
      return unexpected(c.error(codec::cat("invalid type: ", Cursor::found_number(n, v),
                                           ", expected ", expected())));
    }
    std::string_view digits = n.text;
    if (n.negative) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool over = false;
    for (char d : digits) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      if (value > (std::numeric_limits<U>::max() - digit) / 10) {
        over = true;
        break;
      }
      value = value * 10 + digit;
    }
    if (over || (n.negative && value != 0)) {
      return unexpected(c.error(codec::cat("invalid value: ", Cursor::found_number(n, 0.0),
                                           ", expected ", expected())));
    }
    return static_cast<U>(value);
  }
};

// Signed 32-bit integers: a fraction or exponent is the wrong kind; a value outside the range is
// a wrong value.
template <>
struct Decoder<std::int32_t> {
  static std::string expected() { return "i32"; }
  static Read<std::int32_t> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Number) return unexpected(c.invalid_type(expected()));
    const NumberToken n = ZZ_TRY(c.read_number());
    if (!n.integer) {
      const double v = ZZ_TRY(c.number_value(n));
      return unexpected(c.error(codec::cat("invalid type: ", Cursor::found_number(n, v), ", expected i32")));
    }
    std::string_view digits = n.text;
    if (n.negative) digits.remove_prefix(1);
    // The magnitude may reach 2^31 for a negative value.
    const std::uint64_t limit = n.negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    std::uint64_t value = 0;
    for (char d : digits) {
      value = value * 10 + static_cast<std::uint64_t>(d - '0');
      if (value > limit) {
        return unexpected(c.error(codec::cat("invalid value: ", Cursor::found_number(n, 0.0), ", expected i32")));
      }
    }
    return n.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value)) : static_cast<std::int32_t>(value);
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::string expected() { return Decoder<T>::expected(); }
  static Read<std::optional<T>> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) == Kind::Null) {
      ZZ_CHECK(c.read_null());
      return std::optional<T>();
    }
    return std::optional<T>(ZZ_TRY(Decoder<T>::read(c)));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Read<std::vector<T>> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Array) return unexpected(c.invalid_type("a sequence"));
    ZZ_CHECK(c.enter_array());
    std::vector<T> out;
    bool first = true;
    while (ZZ_TRY(c.next_element(first))) out.push_back(ZZ_TRY(Decoder<T>::read(c)));
    return out;
  }
};

// A string map keeps the last value of a key given twice.
template <>
struct Decoder<std::map<std::string, std::string>> {
  static std::string expected() { return "a map"; }
  static Read<std::map<std::string, std::string>> read(Cursor& c) {
    if (ZZ_TRY(c.peek()) != Kind::Object) return unexpected(c.invalid_type("a map"));
    ZZ_CHECK(c.enter_object());
    std::map<std::string, std::string> out;
    bool first = true;
    for (;;) {
      std::optional<std::string> key = ZZ_TRY(c.next_key(first));
      if (!key) return out;
      out.insert_or_assign(std::move(*key), ZZ_TRY(Decoder<std::string>::read(c)));
    }
  }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
constexpr std::size_t member_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordShape<R>::members)>>;

template <class R, std::size_t I>
using MemberType = std::remove_cvref_t<
    decltype(std::declval<R&>().*(std::get<I>(RecordShape<R>::members).ptr))>;

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {std::get<I>(RecordShape<R>::members).key...};
}

template <class R, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> required_of(std::index_sequence<I...>) {
  return {(!IsOptional<MemberType<R, I>>::value && !std::get<I>(RecordShape<R>::members).defaults_when_absent)...};
}

template <class R, std::size_t I>
Read<void> read_member(Cursor& c, R& out) {
  using M = MemberType<R, I>;
  out.*(std::get<I>(RecordShape<R>::members).ptr) = ZZ_TRY(Decoder<M>::read(c));
  return {};
}

// Reads the member at the runtime index `index` into `out`.
template <class R, std::size_t... I>
Read<void> read_member_at(Cursor& c, R& out, std::size_t index, std::index_sequence<I...>) {
  Read<void> result;
  (void)((index == I ? (result = read_member<R, I>(c, out), true) : false) || ...);
  return result;
}

}  // namespace detail

template <Record R>
struct Decoder<R> {
  static constexpr std::size_t kCount = detail::member_count<R>;
  using Indices = std::make_index_sequence<kCount>;
  static constexpr auto kKeys = detail::keys_of<R>(Indices{});
  static constexpr auto kRequired = detail::required_of<R>(Indices{});
  // A record whose shape sets `optional_tail` may leave its trailing optional members off the end of
  // the positional form.
  static constexpr bool kOptionalTail = [] {
    if constexpr (requires { RecordShape<R>::optional_tail; }) {
      return RecordShape<R>::optional_tail;
    } else {
      return false;
    }
  }();

  static std::string expected() { return codec::cat("struct ", RecordShape<R>::name); }

  static Read<R> read(Cursor& c) {
    const Kind kind = ZZ_TRY(c.peek());
    if (kind == Kind::Object) return read_object(c);
    if (kind == Kind::Array) return read_positional(c);
    return unexpected(c.invalid_type(expected()));
  }

 private:
  static Read<R> read_object(Cursor& c) {
    ZZ_CHECK(c.enter_object());
    R out{};
    std::array<bool, kCount> seen{};
    bool first = true;
    for (;;) {
      std::optional<std::string> key = ZZ_TRY(c.next_key(first));
      if (!key) break;
      std::size_t index = 0;
      while (index < kCount && kKeys[index] != *key) ++index;
      if (index == kCount) {
        ZZ_CHECK(c.skip_value());
        continue;
      }
      if (seen[index]) return unexpected(c.error(codec::cat("duplicate field `", *key, "`")));
      seen[index] = true;
      ZZ_CHECK(detail::read_member_at(c, out, index, Indices{}));
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!seen[i] && kRequired[i]) {
        return unexpected(c.error(codec::cat("missing field `", kKeys[i], "`")));
      }
    }
    return out;
  }

  // Whether every member from `i` on may be absent.
  static constexpr bool optional_from(std::size_t i) {
    for (; i < kCount; ++i)
      if (kRequired[i]) return false;
    return true;
  }

  static std::string length_error(std::uint64_t found) {
    return codec::cat("invalid length ", found, ", expected struct ", RecordShape<R>::name,
                      " with ", static_cast<std::uint64_t>(kCount),
                      kCount == 1 ? " element" : " elements");
  }

  static Read<R> read_positional(Cursor& c) {
    ZZ_CHECK(c.enter_array());
    R out{};
    bool first = true;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!ZZ_TRY(c.next_element(first))) {
        if (kOptionalTail && optional_from(i)) return out;
        return unexpected(c.error(length_error(i)));
      }
      ZZ_CHECK(detail::read_member_at(c, out, i, Indices{}));
    }
    std::uint64_t found = kCount;
    while (ZZ_TRY(c.next_element(first))) {
      ZZ_CHECK(c.skip_value());
      ++found;
    }
    if (found != kCount) return unexpected(c.error(length_error(found)));
    return out;
  }
};

// Reads the whole text as one T: exactly one value, then only blanks.
template <class T>
Read<T> read_document(std::string_view text) {
  Cursor c(text);
  T value = ZZ_TRY(Decoder<T>::read(c));
  ZZ_CHECK(c.finish());
  return value;
}

}  // namespace zz::json
