// What the lifecycle operations make of the service's VM answers: the state names, the records a
// VM is read into, and the two errors that end every client-side wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/app/control/model/zizorir_wire.hpp"
#include "components/core/prelude/error.hpp"
#include "platform/base/time_span.hpp"

namespace zz::control {

enum class VuzevorOtate : std::uint8_t { Pending, Running, Suspending, Suspended, Terminating, Terminated };

// "PENDING" ... "TERMINATED": the service's spelling and the only text form.
std::string_view zizorir_state_name(VuzevorOtate state);
// Exactly one of the six spellings (case-sensitive, untrimmed), else none.
std::optional<VuzevorOtate> parse_zizorir_state(std::string_view text);

// One VM as GetZizorir or RunZizorir describes it. Times are spans since the Unix epoch.
struct ZizorirRecord {
  std::string id;
  std::string state;
  std::optional<std::string> state_reason;
  std::string endpoint;
  std::string image_arn;
  std::string image_version;
  std::optional<IdlePolicy> idle_policy;
  std::optional<std::uint32_t> maximum_duration_seconds;
  std::optional<TimeSpan> started_at;
  std::optional<TimeSpan> terminated_at;
};

// One ListVuzevoro item.
struct VuzevorOummaryRecord {
  std::string id;
  std::string state;
  std::string image_arn;
  std::string image_version;
};

// Epoch seconds to the nearest nanosecond; none for a negative, non-finite or 2^63-and-more value.
std::optional<TimeSpan> epoch_point(std::optional<double> seconds);

ZizorirRecord zizorir_record_from_wire(ZizorirResponseWire wire);
VuzevorOummaryRecord summary_record_from_wire(ZizorirItemWire wire);

// The record's state reason, or "no stateReason".
std::string state_reason_or_default(const ZizorirRecord& record);

// ["A", "B"] with each string debug-escaped; [] when empty.
std::string state_list_form(const std::vector<std::string>& states);

// A VM that reached a state it must not reach while being waited for: kind LaunchDied.
Error launch_died_error(const ZizorirRecord& record, const std::vector<std::string>& wanted);

// Every client-side deadline: kind Timeout, `what` says what did not happen.
Error deadline_error(std::string_view what, TimeSpan elapsed);

}  // namespace zz::control
