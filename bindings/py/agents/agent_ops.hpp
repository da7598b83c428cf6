// The operations behind the agent methods and functions. Each takes what it uses by value (the
// operation outlives the Python call that started it); those on an AgentVm hold the sandbox's lock
// from the first guard to the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bindings/py/exec/exec.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/agents/bedrock_token.hpp"
#include "components/app/agents/prompt.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::py {

using AgentCell = std::shared_ptr<sandbox::SharedSandbox>;

// prompt_options_from_args, its refusal raised.
agents::PromptOptions prompt_options_or_raise(std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                              std::string_view permission_mode, bool reap_group_on_exit);

// A prompt through any Session: started on the live session, answered with its handle.
boost::asio::awaitable<Result<ExecHandle>> start_prompt_op(SessionHandle session, agents::AgentSpec agent,
                                                           std::string task, agents::PromptOptions options);

// The agent VM's prompt: started, or run to its acknowledged result, under the sandbox's lock.
boost::asio::awaitable<Result<ExecHandle>> vm_prompt_op(AgentCell cell, agents::AgentSpec agent, std::string task,
                                                        agents::PromptOptions options);
boost::asio::awaitable<Result<ExecResult>> vm_prompt_sync_op(AgentCell cell, agents::AgentSpec agent,
                                                             std::string task, agents::PromptOptions options);

// Mints from the chain first when no token is given (outside the lock), then installs under it.
boost::asio::awaitable<Result<agents::BearerToken>> vm_install_access_op(AgentCell cell,
                                                                         std::vector<agents::AgentSpec> rows,
                                                                         Region region,
                                                                         std::optional<agents::BearerToken> token,
                                                                         TimeSpan lifetime);

}  // namespace zz::py
