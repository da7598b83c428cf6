// Local checks of single request members against the service model's shapes. Each refuses with
// kind InvalidArg and a message naming the member, the value, the limit and the model version,
// before anything is sent. Every length is counted in bytes of the UTF-8 text, as the image-build
// checks need (the messages still say characters).
#pragma once

#include <cstdint>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz::control {

// The Version shape: 1 to 2048 bytes, no ASCII whitespace.
Status check_version_shape(std::string_view member, std::string_view value);
// The NonBlankString shape: the same rule, with its own texts.
Status check_non_blank(std::string_view member, std::string_view value);
// The RoleArn shape: 20 to 2048 bytes of arn:aws[a-z\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\-_/]+.
Status check_role_arn(std::string_view member, std::string_view value);
// logging.cloudWatch.logGroup: 1 to 512 bytes of [a-zA-Z0-9_\-/.#].
Status check_log_group(std::string_view group);
// logging.cloudWatch.logStream: 1 to 495 bytes (the shape's 512 less the 17 of the per-build
// discriminator appended to it), without ":" or "*".
Status check_log_stream(std::string_view stream);

// The timeout of the run, resume, suspend and terminate hooks: 1 to 60 seconds.
class RunHookTimeout {
 public:
  static constexpr std::uint32_t MAX_SECS = 60;
  std::uint32_t seconds() const { return seconds_; }
  friend bool operator==(RunHookTimeout, RunHookTimeout) = default;

 private:
  friend Result<RunHookTimeout> run_hook_timeout(std::uint32_t seconds);
  explicit RunHookTimeout(std::uint32_t s) : seconds_(s) {}
  std::uint32_t seconds_;
};

// The timeout of the ready and validate image-build hooks: 1 to 3600 seconds.
class BuildHookTimeout {
 public:
  static constexpr std::uint32_t MAX_SECS = 3600;
  std::uint32_t seconds() const { return seconds_; }
  friend bool operator==(BuildHookTimeout, BuildHookTimeout) = default;

 private:
  friend Result<BuildHookTimeout> build_hook_timeout(std::uint32_t seconds);
  explicit BuildHookTimeout(std::uint32_t s) : seconds_(s) {}
  std::uint32_t seconds_;
};

Result<RunHookTimeout> run_hook_timeout(std::uint32_t seconds);
Result<BuildHookTimeout> build_hook_timeout(std::uint32_t seconds);

}  // namespace zz::control
