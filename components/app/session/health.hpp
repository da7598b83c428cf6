// The daemon's liveness answer and the wait until its run hook has landed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "platform/json/typed.hpp"

namespace zz::session {

// Health::disk holds this only when the document carries a disk member, since that field is
// optional.
struct DiskHealth {
  std::uint64_t available_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  bool under_pressure = false;
};

// An absent exit_code does not compare equal to 0, so a handler that reported no code never counts
// as succeeded, whatever its other fields say.
struct HandlerOutcome {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;

  // Ran and exited 0 within its budget; the signal does not enter it.
  bool succeeded() const { return exit_code == 0 && !timed_out && !error; }
};

// `handler` is optional, so an observation can name a hook and its fire time with no outcome
// attached.
struct HookObservation {
  std::string hook;
  std::uint64_t fired_at = 0;
  std::optional<HandlerOutcome> handler;
};

struct IdentityStep {
  std::string name;
  std::string outcome;
  std::optional<std::string> error;
};

// Parsed from the health body through the RecordShape below. The initializers here are the values
// fields hold before reading, and the ones read with member_or_default depend on them.
struct Health {
  std::string version;
  bool bootstrapped = false;
  std::optional<DiskHealth> disk;
  bool identity_degraded = false;
  bool identity_repaired = false;
  bool busy = false;
  std::uint64_t execs = 0;
  std::vector<HookObservation> hooks;
  std::uint64_t hooks_dropped = 0;
  std::vector<IdentityStep> identity_steps;
  std::optional<std::uint64_t> image_env_keys;
};

// get_health uses this as the request target and also passes it as the path in
// read_daemon_answer's error context.
inline constexpr std::string_view kHealthPath = "/v1/health";

// The body as one Health object, or the reader's fault.
json::Read<Health> read_health(std::string_view body);

// One unauthenticated probe.
boost::asio::awaitable<Result<Health>> get_health(DaemonSession session);

// Probes every 2 s (the first at once) until the daemon reports bootstrapped; retryable failures
// are remembered and named when `timeout` passes, any other failure ends the wait at once.
boost::asio::awaitable<Result<Health>> wait_until_bootstrapped(DaemonSession session, TimeSpan timeout);

}  // namespace zz::session

// Each specialization maps a wire member name to a field. The string, not the C++ field name, is
// what gets matched in the document, so renaming a field needs no change here but changing a
// string does.
template <>
struct zz::json::RecordShape<zz::session::DiskHealth> {
  using R = zz::session::DiskHealth;
  static constexpr std::string_view name = "DiskHealth";
  static constexpr auto members = std::make_tuple(member("available_bytes", &R::available_bytes),
                                                  member("reserve_bytes", &R::reserve_bytes),
                                                  member("under_pressure", &R::under_pressure));
};

// Only timed_out is read with member_or_default; the other four use member.
template <>
struct zz::json::RecordShape<zz::session::HandlerOutcome> {
  using R = zz::session::HandlerOutcome;
  static constexpr std::string_view name = "HandlerOutcome";
  static constexpr auto members =
      std::make_tuple(member("exit_code", &R::exit_code), member("signal", &R::signal),
                      member_or_default("timed_out", &R::timed_out), member("duration_ms", &R::duration_ms),
                      member("error", &R::error));
};

template <>
struct zz::json::RecordShape<zz::session::HookObservation> {
  using R = zz::session::HookObservation;
  static constexpr std::string_view name = "HookObservation";
  static constexpr auto members = std::make_tuple(member("hook", &R::hook), member("fired_at", &R::fired_at),
                                                  member("handler", &R::handler));
};

template <>
struct zz::json::RecordShape<zz::session::IdentityStep> {
  using R = zz::session::IdentityStep;
  static constexpr std::string_view name = "IdentityStep";
  static constexpr auto members =
      std::make_tuple(member("name", &R::name), member("outcome", &R::outcome), member("error", &R::error));
};

// busy, execs, hooks, hooks_dropped and identity_steps are read with member_or_default. version,
// bootstrapped, disk, both identity flags and image_env_keys use member.
template <>
struct zz::json::RecordShape<zz::session::Health> {
  using R = zz::session::Health;
  static constexpr std::string_view name = "Health";
  static constexpr auto members = std::make_tuple(
      member("version", &R::version), member("bootstrapped", &R::bootstrapped), member("disk", &R::disk),
      member("identity_degraded", &R::identity_degraded), member("identity_repaired", &R::identity_repaired),
      member_or_default("busy", &R::busy), member_or_default("execs", &R::execs),
      member_or_default("hooks", &R::hooks), member_or_default("hooks_dropped", &R::hooks_dropped),
      member_or_default("identity_steps", &R::identity_steps), member("image_env_keys", &R::image_env_keys));
};
