// How a task ended: with its value, with a panic (whatever the coroutine threw), or cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/panic.hpp"

namespace zz::rt {

// A task that was aborted before it produced its value.
struct Cancelled {
  std::uint64_t task_id = 0;
  // "task 7 was cancelled"
  std::string describe() const { return "task " + std::to_string(task_id) + " was cancelled"; }
};

// The value a task of type T leaves: T itself, or std::monostate for a task of void.
template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class Outcome {
 public:
  using Value = TaskValue<T>;

  static Outcome of_value(Value v) { return Outcome(std::in_place_index<0>, std::move(v)); }
  static Outcome of_panic(std::exception_ptr e) { return Outcome(std::in_place_index<1>, std::move(e)); }
  static Outcome of_cancelled(std::uint64_t task_id) {
    return Outcome(std::in_place_index<2>, Cancelled{task_id});
  }

  bool has_value() const noexcept { return v_.index() == 0; }
  bool is_panic() const noexcept { return v_.index() == 1; }
  bool is_cancelled() const noexcept { return v_.index() == 2; }

  Value& value() & { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  const std::exception_ptr& panic_payload() const { return std::get<1>(v_); }
  const Cancelled& cancelled() const { return std::get<2>(v_); }

  // The value; a panic is rethrown as it was thrown; a cancelled task panics with
  // "a task on the shared runtime ended without a result: task {id} was cancelled".
  T into_value() && {
    if (is_panic()) std::rethrow_exception(panic_payload());
    if (is_cancelled()) {
      panic("a task on the shared runtime ended without a result: " + cancelled().describe());
    }
    if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(v_));
  }

 private:
  template <std::size_t I, class... A>
  explicit Outcome(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  std::variant<Value, std::exception_ptr, Cancelled> v_;
};

}  // namespace zz::rt
