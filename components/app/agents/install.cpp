/*
 * Installs agent access on a running VM over a daemon session. The guest files are uploaded one at
 * a time, in agent_guest_files order. One root shell exec then hands the workspace to the agent
 * user, and ownership_verdict judges its outcome. read_agent_marker fetches and parses the marker,
 * turning a missing file into the agent-up advice.
 */
#include "components/app/agents/install.hpp"

#include "components/app/agents/guest_files.hpp"
#include "components/app/session/exec_calls.hpp"
#include "components/app/session/exec_id.hpp"
#include "components/app/session/files.hpp"
#include "components/app/session/upload.hpp"

namespace zz::agents {

namespace {

constexpr TimeSpan kOwnershipTimeout = TimeSpan::from_secs(60);

}  // namespace

boost::asio::awaitable<Status> install_agent_env(session::DaemonSession session, std::vector<AgentSpec> rows,
                                                 std::string token, std::string region) {
  auto files = agent_guest_files(rows, token, region);
  if (!files) co_return fail(std::move(files).error());
  for (GuestFile& file : *files) {
    std::vector<std::string_view> body(1, std::string_view(file.content));
    auto uploaded = co_await session::upload_file(session, file.path, std::move(body), std::string(file.mode));
    if (!uploaded) co_return fail(std::move(uploaded).error());
  }
  // The exec id is drawn from the session's clock here, before the session is moved into
  // run_command.
  session::StartRequest chown(session::new_exec_id(*session.clock()), {ownership_command()});
  chown.with_shell().with_user(std::uint32_t{0});
  // The same 60 s bound is sent to the guest and used as the local wait.
  chown.timeout_sec = kOwnershipTimeout.as_secs_f64();
  auto record = co_await session::run_command(std::move(session), std::move(chown), kOwnershipTimeout);
  if (!record) co_return fail(std::move(record).error());
  const auto& outcome = record->outcome;
  // A record with no outcome is judged as having no exit code, so it yields ExecFailed with "exit
  // None".
  if (!outcome) co_return ownership_verdict(false, std::nullopt, false, std::string_view());
  co_return ownership_verdict(true, outcome->exit_code, outcome->timed_out, outcome->stderr_text);
}

boost::asio::awaitable<Result<std::vector<AgentSpec>>> read_agent_marker(session::DaemonSession session) {
  auto bytes = co_await session::read_file(std::move(session), std::string(kMarkerFile));
  if (!bytes) {
    if (bytes.error().wire_kind == WireKind::NotFound) co_return fail(marker_missing_error());
    co_return fail(std::move(bytes).error());
  }
  co_return parse_agent_marker(*bytes);
}

}  // namespace zz::agents
