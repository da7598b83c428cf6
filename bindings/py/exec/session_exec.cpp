// The Session methods that start execs or address one by id. The start keywords are converted and
// the exec id fixed before anything is sent, so a caller that loses the answer can still reach the
// exec by that id.
#include "bindings/py/args.hpp"
#include "bindings/py/exec/exec.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/session/exec_id.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace asio = boost::asio;

// Turns the Python keyword arguments of the Session exec methods into one session::StartRequest,
// then either starts it and hands back an ExecHandle or runs it to its end and describes the
// outcome. The blocking and awaitable forms of each method share one body, and each body clones
// the session handle so the coroutine it returns owns its own copy. `exec` builds a handle from an
// id without asking the daemon, and `kill` addresses an exec only by id. `define_session_exec`
// binds all of these to the Python class and delegates the spawn and run-to-completion methods to
// two further definers.
session::StartRequest start_options_from_args(const SessionHandle& self, Command command, Defaulted<ShellArg> shell,
                                              std::optional<std::string> cwd, std::optional<TextMap> env,
                                              std::optional<Principal> user, std::optional<Principal> group,
                                              std::optional<double> timeout_sec, bool stdin_pipe,
                                              std::optional<std::string> exec_id, bool reap_group_on_exit,
                                              bool poweroff_on_exit, bool inherit_image_env) {
  std::vector<std::string> argv;
  // A list is moved in whole; a single string becomes a one-element argv, so "ls -l" gives argv
  // ["ls -l"], never ["ls", "-l"].
  if (auto* list = std::get_if<Command::Argv>(&command.value)) {
    argv = std::move(list->items);
  } else {
    argv.push_back(std::move(std::get<Command::One>(command.value).text));
  }
  // A caller's exec_id is used unchanged; otherwise one is minted from the session's clock, here
  // and not later, so the id is known before the request leaves.
  std::string id = exec_id ? std::move(*exec_id) : session::new_exec_id(*session_clock(self));
  session::StartRequest request(std::move(id), std::move(argv));
  // An absent `shell` leaves the request's own default; a flag sets a yes/no, a name selects that
  // shell for the daemon to resolve.
  if (shell.given) {
    if (auto* flag = std::get_if<ShellArg::Flag>(&shell.given->value)) {
      request.shell = flag->use_shell;
    } else {
      request.shell = std::move(std::get<ShellArg::Named>(shell.given->value).shell);
    }
  }
  request.cwd = std::move(cwd);
  // Copied into a std::map, so keys go out sorted; if the source yields a key twice, the map keeps
  // the first.
  if (env) request.env = std::map<std::string, std::string>(env->begin(), env->end());
  // An absent principal stays absent; an id and a name are passed on as they are, to be resolved
  // against the guest by the daemon.
  auto principal = [](std::optional<Principal> p) -> std::optional<session::Principal> {
    if (!p) return std::nullopt;
    if (auto* id = std::get_if<Principal::Id>(&p->value)) return session::Principal(id->id);
    return session::Principal(std::move(std::get<Principal::Name>(p->value).name));
  };
  request.user = principal(std::move(user));
  request.group = principal(std::move(group));
  request.timeout_sec = timeout_sec;
  request.stdin_pipe = stdin_pipe;
  request.reap_group_on_exit = reap_group_on_exit;
  request.poweroff_on_exit = poweroff_on_exit;
  request.inherit_image_env = inherit_image_env;
  return request;
}


// The lambda owns the request, so it outlives this frame and is still there when on_live runs it
// against the live session.
asio::awaitable<Result<session::ExecRef>> start_in_session(SessionHandle handle, session::StartRequest request) {
  return on_live<session::ExecRef>(std::move(handle), [request = std::move(request)](session::DaemonSession s) {
    return session::start_exec(std::move(s), request);
  });
}

namespace {

// The client-side wait of run_sync when no `timeout` is given, distinct from the daemon-side
// `timeout_sec` budget.
constexpr double kDefaultRunSyncSeconds = 300.0;

// The reference is shared and immutable, so copies of the handle all name the same exec; the
// second member starts empty.
ExecHandle session_exec_handle_of(session::ExecRef ref) { return ExecHandle{std::make_shared<const session::ExecRef>(std::move(ref)), {}}; }

// The request is already complete with its id, so a failure here still leaves the caller an id to
// retry or reattach with.
asio::awaitable<Result<ExecHandle>> start_op(SessionHandle handle, session::StartRequest request) {
  auto starting = start_in_session(std::move(handle), std::move(request));
  ZZ_CO_ASSIGN(session::ExecRef ref, co_await std::move(starting));
  co_return session_exec_handle_of(std::move(ref));
}

// `timeout` bounds how long run_command waits here, while the request's own timeout_sec bounds the
// process on the daemon; the returned record is then shaped by describe_exec_outcome.
asio::awaitable<Result<ExecResult>> run_sync_op(SessionHandle handle, session::StartRequest request, TimeSpan timeout) {
  auto running = on_live<session::PollResponse>(std::move(handle),
                                                [request = std::move(request), timeout](session::DaemonSession s) {
                                                  return session::run_command(std::move(s), request, timeout);
                                                });
  ZZ_CO_ASSIGN(session::PollResponse record, co_await std::move(running));
  co_return describe_exec_outcome(record);
}

asio::awaitable<Result<ExecHandle>> run_body(const SessionHandle& self, Command command, Defaulted<ShellArg> shell,
                                             std::optional<std::string> cwd, std::optional<TextMap> env,
                                             std::optional<Principal> user, std::optional<Principal> group,
                                             std::optional<double> timeout_sec, bool stdin_pipe,
                                             std::optional<std::string> exec_id, bool reap_group_on_exit,
                                             bool poweroff_on_exit, bool inherit_image_env) {
  // The request is built before any coroutine exists, so argument conversion failures surface at
  // the call and not at the first await.
  auto request = start_options_from_args(self, std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                         std::move(user), std::move(group), timeout_sec, stdin_pipe,
                                         std::move(exec_id), reap_group_on_exit, poweroff_on_exit, inherit_image_env);
  // A clone, because `self` is a reference that the returned coroutine must not depend on once
  // this call has returned.
  return start_op(clone_session_handle(self), std::move(request));
}

asio::awaitable<Result<ExecResult>> run_sync_body(const SessionHandle& self, Command command, Defaulted<double> timeout,
                                                  Defaulted<ShellArg> shell, std::optional<std::string> cwd,
                                                  std::optional<TextMap> env, std::optional<Principal> user,
                                                  std::optional<Principal> group, std::optional<double> timeout_sec,
                                                  bool stdin_pipe, std::optional<std::string> exec_id,
                                                  bool reap_group_on_exit, bool poweroff_on_exit,
                                                  bool inherit_image_env) {
  auto request = start_options_from_args(self, std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                         std::move(user), std::move(group), timeout_sec, stdin_pipe,
                                         std::move(exec_id), reap_group_on_exit, poweroff_on_exit, inherit_image_env);
  // With no `timeout` this is 300 seconds; a value duration_of_secs_f64 refuses is raised right
  // here, before anything is sent.
  auto wait = duration_of_secs_f64(timeout.value_or(kDefaultRunSyncSeconds));
  if (!wait) raise_error(std::move(wait).error());
  return run_sync_op(clone_session_handle(self), std::move(request), *wait);
}

// No daemon round trip: the handle pairs the id with the session's current value, and only a later
// poll finds out whether the exec exists.
ExecHandle exec_body(const SessionHandle& self, std::string exec_id) {
  return session_exec_handle_of(session::ExecRef{std::move(exec_id), session_now(self)});
}

// Goes through on_live like a start, and the daemon's yes or no is returned as whether any process
// was signalled.
asio::awaitable<Result<bool>> session_exec_kill_body(const SessionHandle& self, std::string exec_id) {
  return on_live<bool>(clone_session_handle(self), [id = std::move(exec_id)](session::DaemonSession s) {
    return session::kill_exec(session::ExecRef{id, std::move(s)});
  });
}

}  // namespace

ZZ_DEFINITION void define_session_exec(ClassDef<SessionHandle>& c) {
  // The blocking `run` and the awaitable `run_async` are bound to the same run_body; only the
  // calling form differs.
  c.method<&run_body>(
      "run($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, "
      "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)\n--\n\n"
      "Starts a command and returns its handle. Does not wait.\n"
      "\n"
      "`command` is a list, or a string that becomes a one-element argv, never split at\n"
      "whitespace. `shell=True` wants a single script string for `/bin/sh -c`;\n"
      "`shell=\"bash\"` runs it under a shell the daemon resolves in the guest, and a shell\n"
      "the guest does not have is refused (`unknown_shell`) before anything starts.\n"
      "`user` and `group` are a numeric id or a name the daemon resolves against the guest's\n"
      "`/etc/passwd` and `/etc/group`; an unknown name is refused (`unknown_user`,\n"
      "`unknown_group`) before anything starts. A user with a passwd row gets `HOME`, `USER`\n"
      "and `LOGNAME` from it, beneath the launch environment and `env`.\n"
      "`inherit_image_env` starts the child's environment from the image's `ENV` (minus\n"
      "`RIDIVO_*`, never the token), beneath everything else; off by default, which keeps\n"
      "the child's environment exactly the launch environment plus `env`.\n"
      "`reap_group_on_exit` has the daemon signal the whole process group once the command's\n"
      "own child exits, so nothing it backgrounded outlives it; off by default, which keeps\n"
      "the guarantee that output of backgrounded grandchildren is collected.\n"
      "`poweroff_on_exit` has a supporting daemon power off the whole guest after the\n"
      "command's own process group has no live members; other work ends too, and the start\n"
      "acknowledgment or result can be lost; it does not keep an idle VM awake.\n"
      "`stdin=True` lets `ExecHandle.write_stdin` feed the exec; without it the daemon\n"
      "answers 409. `timeout_sec` is the daemon-side budget of the process. `exec_id` is the\n"
      "exec's idempotency key: `spawn` and `run` with one `exec_id` address one server-side\n"
      "child, and `Session.exec(exec_id)` reaches an exec started earlier, also by another\n"
      "process.");
  // OnCancel::Abort: cancelling drops the pending start, which is why the docstring points
  // cancelling callers at a fixed exec_id.
  c.awaitable<&run_body, OnCancel::Abort>(
      "run_async($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, "
      "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)\n--\n\n"
      "The awaitable twin of `run`. Cancelling it before the daemon answers may leave the\n"
      "exec started, under the `exec_id` the call was given or minted; `Session.exec(exec_id)`\n"
      "reaches it, which is why a caller that cancels passes one.");
  // run_sync_body takes `timeout` as its own leading argument, the wait here, ahead of the shared
  // start options.
  c.method<&run_sync_body>(
      "run_sync($self, command, *, timeout=..., shell=..., cwd=None, env=None, user=None, group=None, "
      "timeout_sec=None, stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, "
      "inherit_image_env=False)\n--\n\n"
      "Start, wait, ack. The one-shot shape, for when output is all you want.");
  c.awaitable<&run_sync_body, OnCancel::Abort>(
      "run_sync_async($self, command, *, timeout=..., shell=..., cwd=None, env=None, user=None, group=None, "
      "timeout_sec=None, stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, "
      "inherit_image_env=False)\n--\n\n"
      "The awaitable twin of `run_sync`. Cancelling it stops the wait, as a `timeout` would:\n"
      "the exec keeps running and its output stays until acked.");
  c.method<&exec_body>(
      "exec($self, exec_id)\n--\n\n"
      "A handle for an exec started earlier, possibly by another process.\n"
      "\n"
      "The reattach path. Nothing is checked against the daemon here \xe2\x80\x94 the handle is an\n"
      "id plus a transport, and a poll is what discovers whether the exec exists.");
  // Registers the blocking `kill` and its awaitable twin from one body.
  c.method_and_twin<&session_exec_kill_body, OnCancel::Abort>(
      "kill($self, exec_id)\n--\n\nSignals an exec's whole process group. Returns whether anything was signalled.");
  // The spawn and run-to-completion methods are added to the same class by these two definers,
  // after the ones above.
  define_session_spawn(c);
  define_session_run_to_completion(c);
}

}  // namespace zz::py
