// Process accounting: every exec the daemon registered, with its group's live pids.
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

struct ProcGroup {
  std::string exec_id;
  std::optional<std::uint32_t> pgid;  // none when the child was reaped before it could be read
  std::uint64_t started_at = 0;
  bool child_exited = false;
  bool reap = false;
  std::vector<std::uint32_t> pids;
};

struct ProcsResponse {
  std::vector<ProcGroup> procs;
};

inline constexpr std::string_view kProcsPath = "/v1/procs";

// GET /v1/procs with the bearer; the groups in the daemon's order.
boost::asio::awaitable<Result<std::vector<ProcGroup>>> list_procs(DaemonSession session);

}  // namespace zz::session

template <>
struct zz::json::RecordShape<zz::session::ProcGroup> {
  using R = zz::session::ProcGroup;
  static constexpr std::string_view name = "ProcGroup";
  static constexpr auto members =
      std::make_tuple(member("exec_id", &R::exec_id), member("pgid", &R::pgid), member("started_at", &R::started_at),
                      member("child_exited", &R::child_exited), member("reap", &R::reap), member("pids", &R::pids));
};

template <>
struct zz::json::RecordShape<zz::session::ProcsResponse> {
  using R = zz::session::ProcsResponse;
  static constexpr std::string_view name = "ProcsResponse";
  static constexpr auto members = std::make_tuple(member("procs", &R::procs));
};
