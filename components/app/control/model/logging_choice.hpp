// Where a VM's or an image build's CloudWatch logs go, as the request carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "components/core/prelude/error.hpp"

namespace zz::control {

struct LoggingChoice {
  enum class Kind : std::uint8_t {
    ServiceDefault,  // nothing said: the request omits "logging"
    Disabled,
    CloudWatch,
  };
  Kind kind = Kind::ServiceDefault;
  std::optional<std::string> log_group;   // CloudWatch only
  std::optional<std::string> log_stream;  // CloudWatch only

  static LoggingChoice service_default() { return {}; }
  static LoggingChoice disabled() { return {Kind::Disabled, std::nullopt, std::nullopt}; }
  static LoggingChoice cloud_watch(std::optional<std::string> group, std::optional<std::string> stream) {
    return {Kind::CloudWatch, std::move(group), std::move(stream)};
  }
};

// The launch keywords log_group, log_stream and disable_logging as one choice.
Result<LoggingChoice> logging_choice_from_args(std::optional<std::string> log_group,
                                               std::optional<std::string> log_stream,
                                               bool disable_logging);

}  // namespace zz::control
