/*
 * Converts Python arguments into the two-shape argument types: each converter tries its shapes in
 * a fixed order through a OneOf, returns the first that converts and otherwise ends in
 * one_of.fail(); Seconds instead checks a float through the cost duration conversion.
 */
#include "bindings/py/args.hpp"

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/one_of.hpp"
#include "components/domain/cost/seconds.hpp"

namespace zz::py {

Command FromPy<Command>::convert(PyObject* o) {
  OneOf one_of("Command", {"Argv", "One"});
  if (auto argv = one_of.attempt<std::vector<std::string>>(o)) return {Command::Argv{std::move(*argv)}};
  if (auto text = one_of.attempt<std::string>(o)) return {Command::One{std::move(*text)}};
  one_of.fail();
}

Principal FromPy<Principal>::convert(PyObject* o) {
  OneOf one_of("Principal", {"Id", "Name"});
  if (auto id = one_of.attempt<std::uint32_t>(o)) return {Principal::Id{*id}};
  if (auto name = one_of.attempt<std::string>(o)) return {Principal::Name{std::move(*name)}};
  one_of.fail();
}

WaitForTerminated FromPy<WaitForTerminated>::convert(PyObject* o) {
  OneOf one_of("WaitForTerminated", {"Flag", "Seconds"});
  // Whichever shape converts first wins, so a value both attempts would accept becomes a Flag, not
  // Seconds.
  if (auto flag = one_of.attempt<bool>(o)) return {WaitForTerminated::Flag{*flag}};
  if (auto secs = one_of.attempt<double>(o)) return {WaitForTerminated::Seconds{*secs}};
  one_of.fail();
}

ShellArg FromPy<ShellArg>::convert(PyObject* o) {
  OneOf one_of("ShellArg", {"Flag", "Named"});
  if (auto flag = one_of.attempt<bool>(o)) return {ShellArg::Flag{*flag}};
  if (auto name = one_of.attempt<std::string>(o)) return {ShellArg::Named{std::move(*name)}};
  one_of.fail();
}

Seconds FromPy<Seconds>::convert(PyObject* o) {
  // A float such as 1.5 becomes a 1.5-second span; values the conversion refuses raise its error
  // instead.
  auto span = cost::duration_of_secs_f64(FromPy<double>::convert(o));
  if (!span) raise_error(std::move(span).error());
  return {*span};
}

}  // namespace zz::py
