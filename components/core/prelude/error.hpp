// The system's one error value. A failure becomes an Error where it is understood; from there it
// is passed up unchanged as a value and turned into an exception only at the Python boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/expected.hpp"

namespace zz {

// What went wrong, which decides whether a call is repeated and which exception Python sees. Pick
// the most specific kind whose "use when" holds.
enum class ErrorKind : std::uint8_t {
  // Use when no other kind claims the failure: a fault of this client, not of the service.
  Unexpected,
  // Use when a request is refused locally, before anything is sent: a value breaks a limit.
  InvalidArg,
  // Use when the identical request may succeed if sent again (throttling, a 5xx, a dropped
  // connection); the retry loop repeats only this kind.
  Retryable,
  // Use when an identity is wrong, absent or denied; waiting does not fix it.
  Credentials,
  // Use when the daemon refused the request on its merits.
  Protocol,
  // Use when an image build was never scheduled (the client-token replay signature).
  BuildWedged,
  // Use when the ZizorIR reached a terminal state before RUNNING.
  LaunchDied,
  // Use when the ZizorIR ended before a resume and cannot be resumed.
  WindowClosed,
  // Use when the service failed or answered something unusable and no more specific kind fits.
  Platform,
  // Use when a deadline of this client elapsed; the VM and the exec are left as they were.
  Timeout,
  // Use when an operation was interrupted after launch and its teardown has run.
  Interrupted,
  // Use when a prerequisite outside the request is missing (a bucket, a region, a setting).
  Precondition,
  // Use when a command in the VM ran and exited non-zero: nothing is wrong with the platform.
  ExecFailed,
};
inline constexpr int kErrorKindCount = 13;

enum class WireKind : std::uint8_t {
  Unauthorized,
  ProtocolError,
  NotFound,
  Conflict,
  StdinClosed,
  TooLarge,
  RequestTimeout,
  NotBootstrapped,
  ServerError,
  InsufficientStorage,
  Transport,
  AuthTokenMint,
  ExecTimeout,
  OutputGap,
};
inline constexpr int kWireKindCount = 14;

// "ERR_UNEXPECTED" ... "ERR_EXEC_FAILED".
const char* error_kind_code(ErrorKind kind);
// The variant name, e.g. "Retryable".
const char* error_kind_name(ErrorKind kind);
// The variant name, which is also what Python sees in `wire_kind`, e.g. "NotFound".
const char* wire_kind_name(WireKind kind);
// The kind a daemon-path failure implies.
ErrorKind kind_of_wire(WireKind kind);

// A boxed cause: anything with a display form, a debug form and an optional cause of its own.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  virtual const ErrorSource* cause() const { return nullptr; }
};

// Adapts any cause type T for which `describe(const T&)` and `debug_describe(const T&)` are found by
// argument-dependent lookup (and, optionally, `cause_of(const T&)` returning `const ErrorSource*`).
template <class T>
class SourceOf final : public ErrorSource {
 public:
  explicit SourceOf(T value) : value_(std::move(value)) {}
  std::string display() const override { return describe(value_); }
  std::string debug() const override { return debug_describe(value_); }
  const ErrorSource* cause() const override {
    if constexpr (requires { cause_of(value_); }) {
      return cause_of(value_);
    } else {
      return nullptr;
    }
  }
  const T& value() const { return value_; }

 private:
  T value_;
};

struct Error {
  ErrorKind kind = ErrorKind::Unexpected;
  std::optional<WireKind> wire_kind;
  std::string message;
  std::unique_ptr<ErrorSource> source;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  Error(ErrorKind k, std::optional<WireKind> w, std::string msg)
      : kind(k), wire_kind(w), message(std::move(msg)) {}
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // Boxes `cause`, releasing any cause held before; kind, wire kind and message stay as they are.
  template <class T>
  Error with_source(T cause) && {
    if constexpr (std::is_base_of_v<ErrorSource, T>) {
      source = std::make_unique<T>(std::move(cause));
    } else {
      source = std::make_unique<SourceOf<T>>(std::move(cause));
    }
    return std::move(*this);
  }

  // The display form: the message alone.
  const std::string& display() const { return message; }
  // `Error { kind: Retryable, wire_kind: Some(Transport), message: "...", source: None }`; the
  // pretty form puts each field on its own line.
  std::string debug(bool pretty = false) const;
};

// An Error as the cause of another.
std::string describe(const Error& e);
std::string debug_describe(const Error& e);
inline const ErrorSource* cause_of(const Error& e) { return e.source.get(); }

Error error_new(ErrorKind kind, std::string_view text);
Error invalid_arg_error(std::string_view text);
Error error_from_wire_kind(WireKind wire, std::string message);
Error transport_error(std::string_view text);

// The failure of the local workspace walker (walking, hashing, packing, extracting): its complete
// message and nothing else.
struct WorkspaceError {
  std::string text;
};
std::string describe(const WorkspaceError& e);
std::string debug_describe(const WorkspaceError& e);
Error error_from_workspace(WorkspaceError e);

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// `return fail(ErrorKind::InvalidArg, "...")` in a function returning Result<T>.
inline Unexpected<Error> fail(Error e) { return {std::move(e)}; }
inline Unexpected<Error> fail(ErrorKind kind, std::string message) {
  return {Error(kind, std::move(message))};
}

}  // namespace zz
