// Converting a parameter that accepts one of several shapes: the alternatives are tried in order and
// the first that converts wins; when all fail, one TypeError lists why each one did.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/convert.hpp"

namespace zz::py {

class OneOf {
 public:
  // `enum_name` such as "Command"; `alternatives` in order, such as {"Argv", "One"}.
  OneOf(const char* enum_name, std::vector<const char*> alternatives)
      : enum_name_(enum_name), alternatives_(std::move(alternatives)) {}

  // Tries the next alternative as a T; keeps its failure for the final message.
  template <class T>
  std::optional<T> attempt(PyObject* o) {
    try {
      return FromPy<T>::convert(o);
    } catch (const PythonError&) {
      record_failure();
      return std::nullopt;
    }
  }

  // Raises "failed to extract enum {} ('{}')" with one line per alternative.
  [[noreturn]] void fail();

 private:
  // Wraps the pending exception as the cause of "failed to extract field {}::{}.0".
  void record_failure();

  const char* enum_name_;
  std::vector<const char*> alternatives_;
  std::vector<Ref> failures_;
};

}  // namespace zz::py
