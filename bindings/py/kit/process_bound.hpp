// Objects that only the process that made them can use: their connections, tasks and channels
// belong to its runtime, which a forked child does not have (the child starts a runtime of its
// own). Such a class holds an `rt::MadeInProcess made` member, and every method, iterator step and
// awaitable of an object made before a fork refuses at once in the child, before its body runs,
// instead of waiting on work that no thread will ever do.
#pragma once

#include <concepts>

#include "platform/runtime/runtime.hpp"

namespace zz::py {

template <class T>
concept ProcessBound = requires(const T& v) {
  { v.made } -> std::convertible_to<const rt::MadeInProcess&>;
};

// Raises the module's PreconditionError naming the class. The kit knows no error type of its own:
// the module defines this with its exception classes.
[[noreturn]] void refuse_made_before_fork(const char* class_name);

template <class T>
void refuse_if_made_before_fork(const T& value, const char* class_name) {
  if constexpr (ProcessBound<T>) {
    if (value.made.before_fork()) refuse_made_before_fork(class_name);
  }
}

}  // namespace zz::py
