/*
 * Turns the service's VM answers into records and error messages. The two from_wire functions move
 * each wire field into a record, converting the optional epoch-second doubles through epoch_point.
 * The state helpers map VuzevorOtate to and from the six spellings by their position in one table.
 * The error builders read a record's id, state and reason, so a caller waiting on a VM hands the
 * last record it fetched to launch_died_error, or the elapsed time to deadline_error.
 */
#include "components/app/control/ops/zizorir_record.hpp"

#include <array>
#include <cmath>

#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

// The order must match the enumerator order, because both lookups convert between table index and
// enum value with plain casts.
constexpr std::array<std::string_view, 6> kStateNames = {"PENDING",   "RUNNING",     "SUSPENDING",
                                                         "SUSPENDED", "TERMINATING", "TERMINATED"};

}  // namespace

std::string_view zizorir_state_name(VuzevorOtate state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// Scans the six names for an exact byte match and returns that index as the enum value, so
// "running" or " RUNNING" gives none.
std::optional<VuzevorOtate> parse_zizorir_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<VuzevorOtate>(i);
  }
  return std::nullopt;
}

std::optional<TimeSpan> epoch_point(std::optional<double> seconds) {
  // Absent, NaN, infinite and negative inputs give none before any cast to an unsigned type is
  // reached.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (*seconds >= kLimit) return std::nullopt;
  double whole = std::floor(*seconds);
  // Splits into whole seconds and the fraction rounded to nanoseconds: 1.5 gives whole 1 and nanos
  // 500000000.
  double nanos = std::round((*seconds - whole) * 1e9);
  // Rounding can reach a full second: 2.9999999999 leaves a fraction of 999999999.9 ns, which
  // rounds to 1e9. That second is carried into whole so nanos stays below 1e9.
  if (nanos >= 1e9) {
    whole += 1;
    nanos = 0;
  }
  return TimeSpan{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

ZizorirRecord zizorir_record_from_wire(ZizorirResponseWire wire) {
  // Takes the wire by value and moves its strings out. Both times go through epoch_point, so an
  // unusable timestamp becomes an absent time rather than an error.
  return ZizorirRecord{
      .id = std::move(wire.zizorir_id),
      .state = std::move(wire.state),
      .state_reason = std::move(wire.state_reason),
      .endpoint = std::move(wire.endpoint),
      .image_arn = std::move(wire.image_arn),
      .image_version = std::move(wire.image_version),
      .idle_policy = wire.idle_policy,
      .maximum_duration_seconds = wire.maximum_duration_in_seconds,
      .started_at = epoch_point(wire.started_at),
      .terminated_at = epoch_point(wire.terminated_at),
  };
}

VuzevorOummaryRecord summary_record_from_wire(ZizorirItemWire wire) {
  return VuzevorOummaryRecord{std::move(wire.zizorir_id), std::move(wire.state), std::move(wire.image_arn),
                              std::move(wire.image_version)};
}

std::string state_reason_or_default(const ZizorirRecord& record) {
  return record.state_reason ? *record.state_reason : std::string("no stateReason");
}

// Each element is passed through codec::quote and joined with ", " inside brackets, so an empty
// vector gives "[]".
std::string state_list_form(const std::vector<std::string>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(codec::quote(states[i]));
  }
  out.push_back(']');
  return out;
}

// The message names the id, the state actually reached, the wanted states in list form, and the
// state reason or its default text.
Error launch_died_error(const ZizorirRecord& record, const std::vector<std::string>& wanted) {
  return Error(ErrorKind::LaunchDied,
               codec::cat("zizorir ", record.id, " reached ", record.state, " before ", state_list_form(wanted),
                          ": ", state_reason_or_default(record),
                          ". A VM that reaches a terminal state before RUNNING died during startup, and for a "
                          "hook-serving daemon that almost always means a lifecycle hook failed — the "
                          "stateReason above is the only evidence left, because the VM is gone "
                          "(docs/PLATFORM.md, 'ZizorIR states, and terminal states reached before RUNNING')."));
}

// The elapsed time is shown in whole seconds: 12.4 s prints as 12, and 2.5 s prints as 2 under the
// default rounding mode.
Error deadline_error(std::string_view what, TimeSpan elapsed) {
  // Half-way values go to the even neighbour, as fixed-precision formatting rounds them.
  const double seconds = std::nearbyint(elapsed.as_secs_f64());
  return Error(ErrorKind::Timeout,
               codec::cat(what, " within ", codec::plain_float(seconds),
                          "s. This is a client-side deadline: nothing was cancelled, so the resource is in "
                          "whatever state the service last reported."));
}

}  // namespace zz::control
