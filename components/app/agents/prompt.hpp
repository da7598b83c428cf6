// One task given to a coding agent in the VM: its CLI run headless as an exec of the daemon, as the
// agent user in /workspace, after sourcing the environment file the installation wrote. No
// conversation, no parsing of what the agent says: the caller gets the exec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/app/agents/profiles.hpp"
#include "components/app/session/exec.hpp"
#include "components/app/session/poll_response.hpp"
#include "platform/base/time_span.hpp"

namespace zz::agents {

struct PromptOptions {
  std::optional<std::string> exec_id;  // the caller's idempotency key, sent as it is
  std::optional<TimeSpan> timeout;     // the daemon-side budget
  bool unrestricted = false;           // the permission mode
  bool reap_group_on_exit = false;
};

// The Python arguments checked in order: the timeout as a duration, then the permission mode
// ("agent-default" or "unrestricted", exactly).
Result<PromptOptions> prompt_options_from_args(std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                               std::string_view permission_mode, bool reap_group_on_exit);

// The start body of a prompt, given its exec id. Refuses a blank task, a task holding NUL (no
// command line carries it) and a zero timeout, all before anything is sent.
Result<session::StartRequest> prompt_start_request(const AgentSpec& spec, std::string_view task,
                                                   const PromptOptions& options, std::string exec_id);

// Starts the task and answers at once.
boost::asio::awaitable<Result<session::ExecRef>> start_agent_prompt(session::DaemonSession session, AgentSpec spec,
                                                                    std::string task, PromptOptions options);

// Starts the task, waits for it within the timeout (900 s when none), and acknowledges it.
boost::asio::awaitable<Result<session::PollResponse>> run_agent_prompt(session::DaemonSession session, AgentSpec spec,
                                                                        std::string task, PromptOptions options);

}  // namespace zz::agents
