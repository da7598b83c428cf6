/*
 * Names and codes the error kinds through tables indexed by enum value, renders an Error's debug
 * text, and builds the common Errors. Each wire kind carries the ErrorKind it implies, so
 * error_from_wire_kind needs only the wire kind and a message. A WorkspaceError becomes an
 * InvalidArg Error whose source keeps the walker's text.
 */
#include "components/core/prelude/error.hpp"

#include "platform/codec/text.hpp"

namespace zz {
namespace {

struct KindRow {
  const char* name;
  const char* code;
};

// Rows follow the enum's declaration order, because lookups index by the enum's value. A new kind
// needs a row at the same position and a larger kErrorKindCount.
constexpr KindRow kKinds[kErrorKindCount] = {
    {"Unexpected", "ERR_UNEXPECTED"},   {"InvalidArg", "ERR_INVALID_ARG"},
    {"Retryable", "ERR_RETRYABLE"},     {"Credentials", "ERR_CREDENTIALS"},
    {"Protocol", "ERR_PROTOCOL"},       {"BuildWedged", "ERR_BUILD_WEDGED"},
    {"LaunchDied", "ERR_LAUNCH_DIED"},  {"WindowClosed", "ERR_WINDOW_CLOSED"},
    {"Platform", "ERR_PLATFORM"},       {"Timeout", "ERR_TIMEOUT"},
    {"Interrupted", "ERR_INTERRUPTED"}, {"Precondition", "ERR_PRECONDITION"},
    {"ExecFailed", "ERR_EXEC_FAILED"},
};

struct WireRow {
  const char* name;
  ErrorKind implied;
};

// Row i holds the name of wire kind i and the ErrorKind it implies. For example, NotFound implies
// Protocol while RequestTimeout implies Retryable.
constexpr WireRow kWires[kWireKindCount] = {
    {"Unauthorized", ErrorKind::Credentials},     {"ProtocolError", ErrorKind::Protocol},
    {"NotFound", ErrorKind::Protocol},            {"Conflict", ErrorKind::Protocol},
    {"StdinClosed", ErrorKind::Protocol},         {"TooLarge", ErrorKind::Protocol},
    {"RequestTimeout", ErrorKind::Retryable},     {"NotBootstrapped", ErrorKind::Retryable},
    {"ServerError", ErrorKind::Retryable},        {"InsufficientStorage", ErrorKind::Platform},
    {"Transport", ErrorKind::Retryable},          {"AuthTokenMint", ErrorKind::Retryable},
    {"ExecTimeout", ErrorKind::Timeout},          {"OutputGap", ErrorKind::Platform},
};

}  // namespace

// There is no bounds check, so the kind must be a declared enumerator.
const char* error_kind_code(ErrorKind kind) { return kKinds[static_cast<int>(kind)].code; }
const char* error_kind_name(ErrorKind kind) { return kKinds[static_cast<int>(kind)].name; }
const char* wire_kind_name(WireKind kind) { return kWires[static_cast<int>(kind)].name; }
ErrorKind kind_of_wire(WireKind kind) { return kWires[static_cast<int>(kind)].implied; }

std::string Error::debug(bool pretty) const {
  // Optional fields print as Some(...) or None and the message is quoted, giving the layout of a
  // struct's debug form.
  const std::string wire =
      wire_kind ? codec::cat("Some(", wire_kind_name(*wire_kind), ")") : std::string("None");
  const std::string src = source ? codec::cat("Some(", source->debug(), ")") : std::string("None");
  if (pretty) {
    return codec::cat("Error {\n    kind: ", error_kind_name(kind), ",\n    wire_kind: ", wire,
                      ",\n    message: ", codec::quote(message), ",\n    source: ", src, ",\n}");
  }
  return codec::cat("Error { kind: ", error_kind_name(kind), ", wire_kind: ", wire,
                    ", message: ", codec::quote(message), ", source: ", src, " }");
}

std::string describe(const Error& e) { return e.message; }
std::string debug_describe(const Error& e) { return e.debug(); }

Error error_new(ErrorKind kind, std::string_view text) { return Error(kind, std::string(text)); }
Error invalid_arg_error(std::string_view text) { return error_new(ErrorKind::InvalidArg, text); }
Error error_from_wire_kind(WireKind wire, std::string message) {
  return Error(kind_of_wire(wire), wire, std::move(message));
}
Error transport_error(std::string_view text) {
  return Error(ErrorKind::Retryable, WireKind::Transport, std::string(text));
}

std::string describe(const WorkspaceError& e) { return e.text; }
std::string debug_describe(const WorkspaceError& e) {
  return codec::cat("WorkspaceError(", codec::quote(e.text), ")");
}
Error error_from_workspace(WorkspaceError e) {
  // The text is copied before the WorkspaceError is moved into the source, so both the message and
  // the cause hold it.
  std::string message = e.text;
  return Error(ErrorKind::InvalidArg, std::move(message)).with_source(std::move(e));
}

}  // namespace zz
