// Finishing a launch: poll until the VM runs (resuming once a VM a caller's client token found
// idle-suspended), record it, build the session and wait for the daemon to answer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/ops/lifecycle.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::sandbox {

inline constexpr TimeSpan kRunningPollInterval = TimeSpan::from_secs(5);
inline constexpr TimeSpan kBootstrapWait = TimeSpan::from_secs(120);

// The guards, with no call made: the VM id of a launch that is still PENDING.
Result<std::string> check_wait_until_running(const Sandbox& sandbox);

// RUNNING wanted; a fresh launch dies on any of the other four states, a client-token launch or an
// adopted VM only on the two terminal ones and resumes a SUSPENDED VM once.
control::StateWait running_wait(bool resume_while_waiting, TimeSpan timeout);

// Builds the sandbox's session from its record and agent token, replacing the one held before; a
// failure leaves the held session as it was.
Status session_from_launch(Sandbox& sandbox);

// The caller holds `cell->lock` for the whole call.
boost::asio::awaitable<Result<session::DaemonSession>> wait_until_running(std::shared_ptr<SharedSandbox> cell,
                                                                          TimeSpan timeout);

}  // namespace zz::sandbox
