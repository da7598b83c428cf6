// Test helper: the message of an InvalidArg refusal, or a marker when the check passed or refused
// with another kind or with a wire kind or cause.
#pragma once

#include <string>

#include "components/core/prelude/error.hpp"

template <class T>
std::string refusal(const zz::Expected<T, zz::Error>& r) {
  if (r) return "<passed>";
  const zz::Error& e = r.error();
  if (e.kind != zz::ErrorKind::InvalidArg) return "<wrong kind> " + e.message;
  if (e.wire_kind || e.source) return "<wire kind or cause> " + e.message;
  return e.message;
}
