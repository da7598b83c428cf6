/*
 * Builds the daemon start request for one agent task. Caller arguments become prompt options, and
 * a task plus those options becomes a request that runs the agent's headless command through the
 * shell, as the agent user and group, in the work directory. Both entry points build the request
 * the same way: they take the caller's exec id, or mint one from the session clock.
 * start_agent_prompt returns once the exec starts, while run_agent_prompt first fills in a default
 * timeout and then waits on the exec within that same span. Every check runs before anything is
 * sent to the daemon.
 */
#include "components/app/agents/prompt.hpp"

#include "components/app/agents/shell_quote.hpp"
#include "components/app/session/exec_calls.hpp"
#include "components/app/session/exec_id.hpp"
#include "components/core/prelude/duration.hpp"
#include "platform/codec/unicode_space.hpp"

namespace zz::agents {

Result<PromptOptions> prompt_options_from_args(std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                                               std::string_view permission_mode, bool reap_group_on_exit) {
  PromptOptions options;
  if (timeout_sec) {
    // The timeout is converted before the mode is looked at, so a bad timeout is the error
    // reported even when the mode is also wrong; the conversion's own error is passed through
    // unchanged.
    auto span = duration_of_secs_f64(*timeout_sec);
    if (!span) return fail(std::move(span).error());
    options.timeout = *span;
  }
  // Exact, case-sensitive comparison: "Unrestricted", or a value with surrounding spaces, falls to
  // the error branch.
  if (permission_mode == "agent-default") {
    options.unrestricted = false;
  } else if (permission_mode == "unrestricted") {
    options.unrestricted = true;
  } else {
    return fail(ErrorKind::InvalidArg, "permission mode must be agent-default or unrestricted");
  }
  options.exec_id = std::move(exec_id);
  options.reap_group_on_exit = reap_group_on_exit;
  return options;
}

Result<session::StartRequest> prompt_start_request(const AgentSpec& spec, std::string_view task,
                                                   const PromptOptions& options, std::string exec_id) {
  // Trimming Unicode space means a task made only of spaces, tabs or other Unicode blanks counts
  // as empty.
  if (codec::trim_unicode_space(task).empty()) {
    return fail(ErrorKind::InvalidArg,
                "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call.");
  }
  if (task.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::InvalidArg,
                "the task holds a NUL character, which no command line can carry; remove it and prompt again.");
  }
  // The per-agent CLI check runs after the NUL check, so it only ever sees NUL-free tasks; its
  // error is returned as it is.
  if (auto fits = check_task_for_cli(spec.kind, task); !fits) return fail(std::move(fits).error());
  // Any PromptOptions, however it was built, is checked here; an absent timeout is allowed and
  // leaves timeout_sec unset.
  if (options.timeout && options.timeout->is_zero()) {
    return fail(ErrorKind::InvalidArg, "execution timeout must be positive");
  }
  session::StartRequest request(std::move(exec_id),
                                {headless_command(spec.kind, shell_single_quote(task), options.unrestricted)});
  request.with_shell().with_cwd(std::string(kWorkdir)).with_user(kAgentUid).with_group(kAgentGid);
  // The daemon gets the budget as fractional seconds, e.g. a span of one and a half seconds is
  // sent as 1.5.
  if (options.timeout) request.timeout_sec = options.timeout->as_secs_f64();
  request.reap_group_on_exit = options.reap_group_on_exit;
  return request;
}

namespace {

Result<session::StartRequest> request_for(const session::DaemonSession& session, const AgentSpec& spec,
                                          std::string_view task, const PromptOptions& options) {
  // An id the caller supplied is sent unchanged, so repeating a prompt with the same id reaches
  // the daemon under the same key; otherwise a fresh id is made from the session's clock.
  std::string id = options.exec_id ? *options.exec_id : session::new_exec_id(*session.clock());
  return prompt_start_request(spec, task, options, std::move(id));
}

}  // namespace

boost::asio::awaitable<Result<session::ExecRef>> start_agent_prompt(session::DaemonSession session, AgentSpec spec,
                                                                    std::string task, PromptOptions options) {
  auto request = request_for(session, spec, task, options);
  if (!request) co_return fail(std::move(request).error());
  co_return co_await session::start_exec(std::move(session), std::move(*request));
}

boost::asio::awaitable<Result<session::PollResponse>> run_agent_prompt(session::DaemonSession session, AgentSpec spec,
                                                                        std::string task, PromptOptions options) {
  // The default is written into options before the request is built, so the request's timeout_sec
  // and the wait budget below are the same span.
  if (!options.timeout) options.timeout = TimeSpan::from_secs(kDefaultPromptTimeoutSecs);
  auto request = request_for(session, spec, task, options);
  if (!request) co_return fail(std::move(request).error());
  const TimeSpan budget = *options.timeout;
  co_return co_await session::run_command(std::move(session), std::move(*request), budget);
}

}  // namespace zz::agents
