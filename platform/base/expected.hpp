// A value or an error, returned instead of thrown. A small stand-in for C++23's std::expected,
// which g++ 12 does not offer in C++20 mode.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace zz {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

// The result of an operation that only succeeds or fails.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : error_(std::in_place, std::move(u.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace zz

// Propagates the error of an Expected-returning expression, else yields its value:
//   auto n = ZZ_TRY(parse(x));
// (a GNU statement expression; g++ and clang both accept it).
#define ZZ_TRY(expr)                                              \
  ({                                                              \
    auto zz_try_result_ = (expr);                                 \
    if (!zz_try_result_) return ::zz::unexpected(std::move(zz_try_result_).error()); \
    std::move(zz_try_result_).value();                            \
  })

// The same for a void result.
#define ZZ_CHECK(expr)                                            \
  do {                                                            \
    auto zz_check_result_ = (expr);                               \
    if (!zz_check_result_) return ::zz::unexpected(std::move(zz_check_result_).error()); \
  } while (0)

// The same two, for coroutines. ZZ_CO_TRY is a statement expression, and g++ 12 miscompiles a
// `co_await` inside one: for an awaited call use ZZ_CO_ASSIGN below.
#define ZZ_CO_TRY(expr)                                           \
  ({                                                              \
    auto zz_try_result_ = (expr);                                 \
    if (!zz_try_result_) co_return ::zz::unexpected(std::move(zz_try_result_).error()); \
    std::move(zz_try_result_).value();                            \
  })

#define ZZ_CO_CHECK(expr)                                         \
  do {                                                            \
    auto zz_check_result_ = (expr);                               \
    if (!zz_check_result_) co_return ::zz::unexpected(std::move(zz_check_result_).error()); \
  } while (0)

// Declares `decl` from the value of an Expected-returning expression, or propagates its error:
//   ZZ_CO_ASSIGN(auto reply, co_await call_control(transport, std::move(request)));
// Plain statements, no statement expression, so `co_await` is safe in the expression; being several
// statements, it is never the unbraced body of an `if`. `decl` may also name a variable declared
// before. ZZ_ASSIGN is the same for a function that is not a coroutine.
#define ZZ_CO_ASSIGN(decl, ...) ZZ_ASSIGN_IMPL_(co_return, ZZ_EXPECTED_CONCAT_(zz_assign_, __LINE__), decl, __VA_ARGS__)
#define ZZ_ASSIGN(decl, ...) ZZ_ASSIGN_IMPL_(return, ZZ_EXPECTED_CONCAT_(zz_assign_, __LINE__), decl, __VA_ARGS__)

#define ZZ_ASSIGN_IMPL_(ret, tmp, decl, ...)                              \
  auto tmp = (__VA_ARGS__);                                               \
  if (!tmp) ret ::zz::unexpected(std::move(tmp).error());                 \
  decl = std::move(tmp).value()
#define ZZ_EXPECTED_CONCAT_(a, b) ZZ_EXPECTED_CONCAT2_(a, b)
#define ZZ_EXPECTED_CONCAT2_(a, b) a##b
