/*
 * Folds the three launch arguments into one LoggingChoice. Disabling excludes a group or stream,
 * and a group selects per-VM logging with an optional stream. A stream without a group is refused,
 * and no arguments at all leaves the service default.
 */
#include "components/app/control/model/logging_choice.hpp"

namespace zz::control {

Result<LoggingChoice> logging_choice_from_args(std::optional<std::string> log_group,
                                               std::optional<std::string> log_stream,
                                               bool disable_logging) {
  if (disable_logging) {
    if (log_group || log_stream) {
      return fail(ErrorKind::InvalidArg,
                  "disabling logging cannot be combined with log_group or log_stream");
    }
    return LoggingChoice::disabled();
  }
  if (log_group) return LoggingChoice::cloud_watch(std::move(log_group), std::move(log_stream));
  if (log_stream) {
    return fail(ErrorKind::InvalidArg, "log_stream names a stream inside log_group; pass log_group too");
  }
  return LoggingChoice::service_default();
}

}  // namespace zz::control
