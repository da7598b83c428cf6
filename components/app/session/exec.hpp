// Starting a command in the guest: the start body the daemon reads, and the reference through which
// every later call addresses the exec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "platform/json/typed.hpp"

namespace zz::session {

// The daemon's phase of an exec, in the order an exec passes through them.
enum class ExecPhase : std::uint8_t { Running, Exited, Acked };

// "running", "exited", "acked".
std::string_view exec_phase_name(ExecPhase phase);

// A user or group: a numeric id, or a name the guest resolves.
using Principal = std::variant<std::uint32_t, std::string>;

// false: the argument vector runs as it is; true: its one string is a /bin/sh script; a name: the
// guest's shell of that name runs the script.
using ShellChoice = std::variant<bool, std::string>;

struct StartRequest {
  StartRequest(std::string exec_id_, std::vector<std::string> command_)
      : exec_id(std::move(exec_id_)), command(std::move(command_)) {}

  StartRequest& with_shell() {
    shell = true;
    return *this;
  }
  StartRequest& with_cwd(std::string dir) {
    cwd = std::move(dir);
    return *this;
  }
  StartRequest& with_env(std::map<std::string, std::string> vars) {
    env = std::move(vars);
    return *this;
  }
  StartRequest& with_user(Principal who) {
    user = std::move(who);
    return *this;
  }
  StartRequest& with_group(Principal who) {
    group = std::move(who);
    return *this;
  }

  std::string exec_id;
  std::vector<std::string> command;
  ShellChoice shell = false;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout_sec;
  bool stdin_pipe = false;
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;
};

struct StartResponse {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
};

// An exec on one daemon: a copy shares the session.
struct ExecRef {
  std::string exec_id;
  DaemonSession session;
};

inline constexpr std::string_view kExecStartPath = "/v1/exec/start";
inline constexpr std::string_view kPoweroffCapabilityHeader = "kestrun-poweroff-on-exit";

// The start body: one compact object, its keys in the order the daemon documents;
// `poweroff_on_exit` only when asked for.
std::string start_body(const StartRequest& request);

// "/v1/exec/{id}{suffix}", the id percent-encoded as one path segment.
std::string exec_path(std::string_view exec_id, std::string_view suffix = {});

// Probes the daemon first when the guest is to power off after the command: a daemon that cannot
// power off would leave the guest running.
boost::asio::awaitable<Result<ExecRef>> start_exec(DaemonSession session, StartRequest request);

}  // namespace zz::session

template <>
struct zz::json::Decoder<zz::session::ExecPhase> {
  static std::string expected() { return "an exec phase"; }
  static Read<zz::session::ExecPhase> read(Cursor& c);
};

template <>
struct zz::json::RecordShape<zz::session::StartResponse> {
  using R = zz::session::StartResponse;
  static constexpr std::string_view name = "StartResponse";
  static constexpr auto members = std::make_tuple(member("exec_id", &R::exec_id), member("phase", &R::phase));
};
