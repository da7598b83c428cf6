// The exec group: the handle of one exec, its results, and the Session methods that start execs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/args.hpp"
#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/session/exec_calls.hpp"

namespace zz::py {

// One exec on one daemon. Immutable; every call takes its own share of the reference, so calls
// from several threads may run at once.
struct ExecHandle {
  std::shared_ptr<const session::ExecRef> ref;
  rt::MadeInProcess made;
};

// An exec's phase and, once it has one, its outcome, with what a shell would make of it.
struct ExecResult {
  std::string exec_id;
  session::ExecPhase phase = session::ExecPhase::Running;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
  bool writers_may_be_alive = false;
  bool ok = false;
  std::optional<std::int32_t> posix_exit_code;
  std::vector<std::string> notes;
  bool synthesized = false;

  bool done() const { return phase != session::ExecPhase::Running; }
};

// The result of a plain exec record: the daemon's outcome and what its flags mean.
ExecResult describe_exec_outcome(const session::PollResponse& record);
// The record `call` answers, as its result.
boost::asio::awaitable<Result<ExecResult>> as_result(boost::asio::awaitable<Result<session::PollResponse>> call);
// How long a wait for an exec's end lasts: `seconds`, 300 when absent; a refused duration is raised.
TimeSpan exec_wait_timeout(std::optional<double> seconds);

// The start request from Session.run's keywords; an absent exec id is minted here.
session::StartRequest start_options_from_args(const SessionHandle& self, Command command, Defaulted<ShellArg> shell,
                                              std::optional<std::string> cwd, std::optional<TextMap> env,
                                              std::optional<Principal> user, std::optional<Principal> group,
                                              std::optional<double> timeout_sec, bool stdin_pipe,
                                              std::optional<std::string> exec_id, bool reap_group_on_exit,
                                              bool poweroff_on_exit, bool inherit_image_env);

// Starts the exec on the session the handle holds (a live one for a sandbox's).
boost::asio::awaitable<Result<session::ExecRef>> start_in_session(SessionHandle handle, session::StartRequest request);

// Session.run, run_sync, exec and kill with their twins (and spawn's, see define_session_spawn).
void define_session_exec(ClassDef<SessionHandle>& c);
// Session.spawn and its twin.
void define_session_spawn(ClassDef<SessionHandle>& c);
// Session.run_to_completion and its twin.
void define_session_run_to_completion(ClassDef<SessionHandle>& c);

// ExecHandle, ExecResult, StdinAck.
void register_exec(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::ExecHandle, "ExecHandle");
ZZ_PY_CLASS(zz::py::ExecResult, "ExecResult");
ZZ_PY_CLASS(zz::session::StdinResponse, "StdinAck");
