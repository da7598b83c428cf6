// The module's own argument types: parameters that take one of two shapes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bindings/py/kit/convert.hpp"
#include "platform/base/time_span.hpp"

namespace zz::py {

// A command: a list of arguments, or one string kept whole (never split on whitespace).
struct Command {
  struct Argv { std::vector<std::string> items; };
  struct One { std::string text; };
  std::variant<Argv, One> value;
};

// A user or group: a numeric id or a name.
struct Principal {
  struct Id { std::uint32_t id; };
  struct Name { std::string name; };
  std::variant<Id, Name> value;
};

// Whether to wait for a terminated state: a flag, or the seconds to wait.
struct WaitForTerminated {
  struct Flag { bool wait; };
  struct Seconds { double seconds; };
  std::variant<Flag, Seconds> value;
};

// No shell / the default shell, or a named one.
struct ShellArg {
  struct Flag { bool use_shell; };
  struct Named { std::string shell; };
  std::variant<Flag, Named> value;
};

// A float of seconds that must be a duration (finite, non-negative, below 2^64); its refusal is
// the InvalidArg error of the conversion. Optional as std::optional<Seconds>.
struct Seconds {
  TimeSpan span;
};

template <>
struct FromPy<Command> {
  static Command convert(PyObject* o);
};
template <>
struct FromPy<Principal> {
  static Principal convert(PyObject* o);
};
template <>
struct FromPy<WaitForTerminated> {
  static WaitForTerminated convert(PyObject* o);
};
template <>
struct FromPy<ShellArg> {
  static ShellArg convert(PyObject* o);
};
template <>
struct FromPy<Seconds> {
  static Seconds convert(PyObject* o);
};

}  // namespace zz::py
