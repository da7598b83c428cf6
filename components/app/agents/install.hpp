// Installing Bedrock access for the agents of a running VM: the guest files uploaded one after
// another, then /workspace handed to the agent user by one root exec. Re-running with a fresh token
// is the refresh. Reading the marker back tells a process holding only a session what a VM carries.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/agents/profiles.hpp"
#include "components/app/session/daemon_session.hpp"

namespace zz::agents {

// The first failing upload ends it, with no chown; nothing is rolled back.
boost::asio::awaitable<Status> install_agent_env(session::DaemonSession session, std::vector<AgentSpec> rows,
                                                 std::string token, std::string region);

boost::asio::awaitable<Result<std::vector<AgentSpec>>> read_agent_marker(session::DaemonSession session);

}  // namespace zz::agents
