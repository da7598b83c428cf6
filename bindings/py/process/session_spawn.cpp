// Session.spawn and its twin: the start request of Session.run, then the process built around the
// started exec.
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/exec/exec_stream.hpp"
#include "bindings/py/process/process.hpp"
#include "bindings/py/runtime.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// None or "error" gives `GapPolicy::Error` and "event" gives `GapPolicy::Event`; any other text,
// including "Event" since the match is exact, raises an `InvalidArg` error, so `raise_error` ends
// the function without a return.
session::GapPolicy parse_gap_policy(const std::optional<std::string>& given) {
  if (!given || *given == "error") return session::GapPolicy::Error;
  if (*given == "event") return session::GapPolicy::Event;
  raise_error(Error(ErrorKind::InvalidArg,
                    codec::cat("gap policy ", repr_text(*given), " is not one of \"error\" or \"event\"")));
}

// A coroutine that runs after `spawn_body` has returned, so it takes the handle, request, settings
// and policy by value into its frame. It starts the exec first and builds the process only from a
// started one: a failed start returns its error through `ZZ_CO_ASSIGN` before any channel or split
// task exists.
asio::awaitable<Result<ExecProcess>> spawn_op(SessionHandle handle, session::StartRequest request,
                                              session::ExecStreamSettings settings, session::GapPolicy policy) {
  auto starting = start_in_session(std::move(handle), std::move(request));
  ZZ_CO_ASSIGN(session::ExecRef ref, co_await std::move(starting));
  co_return start_exec_process(std::move(ref), settings, policy);
}

// Not a coroutine itself: the gap policy, stream settings and start request are all built here at
// call time, so a bad `gap_policy` raises before anything is sent, and only `spawn_op` is awaited.
asio::awaitable<Result<ExecProcess>> spawn_body(const SessionHandle& self, Command command, Defaulted<ShellArg> shell,
                                                std::optional<std::string> cwd, std::optional<TextMap> env,
                                                std::optional<Principal> user, std::optional<Principal> group,
                                                std::optional<double> timeout_sec, bool stdin_pipe,
                                                std::optional<std::string> exec_id, bool reap_group_on_exit,
                                                bool poweroff_on_exit, bool inherit_image_env, std::uint64_t offset,
                                                bool reconnect, std::optional<std::uint32_t> max_reconnects,
                                                std::optional<double> idle_timeout,
                                                std::optional<std::string> gap_policy) {
  const session::GapPolicy policy = parse_gap_policy(gap_policy);
  // The stream settings take `ExecHandle.stream()`'s arguments; the switch that leaves output
  // encoded is set afterwards by `start_exec_process`.
  const session::ExecStreamSettings settings =
      stream_settings_from_args(offset, reconnect, max_reconnects, false, idle_timeout);
  auto request = start_options_from_args(self, std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                         std::move(user), std::move(group), timeout_sec, stdin_pipe,
                                         std::move(exec_id), reap_group_on_exit, poweroff_on_exit, inherit_image_env);
  // `self` is a reference that won't outlive this call, so the coroutine gets its own handle from
  // `clone_session_handle`.
  return spawn_op(clone_session_handle(self), std::move(request), settings, policy);
}

}  // namespace

// One body, `spawn_body`, serves both `spawn` and `spawn_async`; the awaitable form is registered
// with `OnCancel::Abort`.
ZZ_DEFINITION void define_session_spawn(ClassDef<SessionHandle>& c) {
  c.method<&spawn_body>(
      "spawn($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, "
      "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, "
      "offset=0, reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)\n--\n\n"
      "Starts a command and returns it as two byte iterators, a `wait()`, and a `kill()`.\n"
      "\n"
      "The **process** shape, as against `run`'s handle: the same start request and keyword\n"
      "arguments, so `spawn` and `run` with one `exec_id` address one server-side child.\n"
      "`proc.stdout` and `proc.stderr` iterate `bytes`, split out of the one stream the\n"
      "daemon sends, which reconnects at the byte cursor after a cut, so a suspend and resume\n"
      "doesn't end them early. Read both sides, from two threads when a command writes much\n"
      "to both: each holds one unread chunk, like a pipe.\n"
      "\n"
      "`gap_policy` is what an evicted byte range does. `\"error\"`, the default when it's\n"
      "`None`, raises `PlatformError` (wire kind `OutputGap`) from both iterators naming the\n"
      "range, since the wire can't say which side lost the bytes; `\"event\"` records it on\n"
      "`proc.gaps` and keeps both going. `offset`, `reconnect`, `max_reconnects` and\n"
      "`idle_timeout` are `ExecHandle.stream()`'s.");
  c.awaitable<&spawn_body, OnCancel::Abort>(
      "spawn_async($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, "
      "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, "
      "offset=0, reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)\n--\n\n"
      "The awaitable twin of `spawn`, with its keywords. The process it answers iterates\n"
      "with `async for` as well as `for`; cancelling the call is `run_async`'s.");
}

}  // namespace zz::py
