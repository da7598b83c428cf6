// Session.run_to_completion and its twin: start the exec as Session.run does, then drive it to one
// result, handing each output chunk to `on_output` on the caller's thread (blocking) or the event
// loop's thread (awaited), and keeping an exception it raises for after the ack.
#include <cstdio>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/exec/exec.hpp"
#include "bindings/py/exec/exec_stream.hpp"
#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/session/complete.hpp"
#include "components/core/prelude/duration.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

constexpr double kDefaultGraceSeconds = 60.0;
// The VM's longest life: with no timeout_sec, the client waits that long.
constexpr TimeSpan kLongestLife = TimeSpan::from_secs(28800);
constexpr std::uint32_t kStreamReconnects = 20;
constexpr TimeSpan kStreamIdle = TimeSpan::from_secs(60);

// `on_output` and the exception it raised. Python references here are touched only with the
// interpreter lock held, and the method body owns the last share.
struct OutputSink {
  explicit OutputSink(Ref fn) : on_output(std::move(fn)) {}
  Ref on_output;
  std::mutex mutex;
  Ref type, value, traceback;  // the exception on_output raised, if any

  bool failed() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(type);
  }
  // Raises the kept exception, if there is one.
  void raise_kept() {
    Ref t, v, tb;
    {
      std::lock_guard lock(mutex);
      if (!type) return;
      t = std::move(type);
      v = std::move(value);
      tb = std::move(traceback);
    }
    PyErr_Restore(t.release(), v.release(), tb.release());
    throw PythonError{};
  }
};

// One call of on_output with the lock held: true (stop) when the conversion or the call raised,
// the exception kept for the caller. On a blocking call's thread (`blocking`), KeyboardInterrupt
// and SystemExit (no Exception) are what a signal handler raised while on_output ran: they stop
// the call as between its waits, instead of waiting for the command to end as on_output's own
// errors do.
bool call_on_output(OutputSink& sink, session::OutputEvent event, bool blocking = false) {
  PyObject* chunk = nullptr;
  try {
    chunk = to_py(std::move(event));
  } catch (const PythonError&) {
  }
  if (chunk) {
    PyObject* answer = PyObject_CallFunctionObjArgs(sink.on_output.get(), chunk, nullptr);
    Py_DECREF(chunk);
    if (answer) {
      Py_DECREF(answer);
      return false;
    }
  }
  if (blocking && !PyErr_ExceptionMatches(PyExc_Exception) && hand_to_blocking_call()) return true;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  std::lock_guard lock(sink.mutex);
  sink.type = Ref::steal(t);
  sink.value = Ref::steal(v);
  sink.traceback = Ref::steal(tb);
  return true;
}

asio::awaitable<bool> ready(bool flag) { co_return flag; }

// The blocking method's callback, run by the drive on the calling thread: it takes the
// interpreter lock back for the call and gives it up again.
session::OutputCallback on_calling_thread(std::shared_ptr<OutputSink> sink) {
  return [sink](session::OutputEvent event) {
    PyThreadState* state = PyGILState_GetThisThreadState();
    reenter_interpreter(state);
    const bool stop = call_on_output(*sink, std::move(event), true);
    PyEval_SaveThread();
    return ready(stop);
  };
}

std::string deadline_text(TimeSpan deadline) {
  if (deadline.nanos == 0) return codec::cat(deadline.secs, "s");
  char text[64];
  std::snprintf(text, sizeof text, "%.1fs", deadline.as_secs_f64());
  return text;
}

std::string kill_text(const session::KillOutcome& kill) {
  switch (kill.kind) {
    case session::KillOutcomeKind::Killed: return "its process group was killed";
    case session::KillOutcomeKind::AlreadyExited: return "its process group had already exited";
    case session::KillOutcomeKind::Failed: break;
  }
  return codec::cat("the kill failed (", kill.failure, ")");
}

ExecResult describe_completion(const session::CompletionOutcome& outcome) {
  ExecResult r = describe_exec_outcome(outcome.record);
  if (!outcome.deadline) return r;
  const session::DeadlineReport& d = *outcome.deadline;
  const std::string when = deadline_text(d.client_timeout);
  if (d.final_ack_failure) {
    r.posix_exit_code = 124;
    r.synthesized = true;
    r.notes.push_back(codec::cat("the client deadline of ", when, " expired; ", kill_text(d.kill_outcome),
                                 ", and the final ack failed (", *d.final_ack_failure,
                                 "), so this result is synthesized: exit code 124, output unknown"));
    return r;
  }
  if (d.kill_outcome.kind == session::KillOutcomeKind::Killed) r.posix_exit_code = 124;
  r.notes.push_back(codec::cat("the client deadline of ", when, " expired before the exec finished; ",
                               kill_text(d.kill_outcome), ", and the result was collected afterwards"));
  return r;
}

session::CompletionSettings completion_options_from_args(Defaulted<double> client_grace_sec,
                                                         std::optional<double> timeout_sec) {
  auto grace = duration_of_secs_f64(client_grace_sec.value_or(kDefaultGraceSeconds));
  if (!grace) raise_error(std::move(grace).error());
  TimeSpan deadline = kLongestLife;
  if (timeout_sec) {
    auto budget = duration_of_secs_f64(*timeout_sec);
    if (!budget) raise_error(std::move(budget).error());
    deadline = saturating_add(*budget, *grace);
  }
  return session::CompletionSettings{deadline, session::ExecStreamSettings{0, true, kStreamReconnects, false, kStreamIdle},
                                     *grace};
}

// The start resolves the live session (for a sandbox-held one, under the sandbox's lock) and lets
// it go once the exec has started; the drive then works on the exec's own copy of the daemon
// session, which forms every URL from the endpoint all copies share, so it follows a resume. The
// sandbox stays free for other threads, and for `on_output` itself, while the command runs.
asio::awaitable<Result<session::CompletionOutcome>> start_and_drive(SessionHandle handle, session::StartRequest request,
                                                                    session::CompletionSettings settings,
                                                                    session::OutputCallback on_output) {
  auto starting = start_in_session(std::move(handle), std::move(request));
  ZZ_CO_ASSIGN(session::ExecRef exec, co_await std::move(starting));
  auto driving = session::run_to_completion(std::move(exec), settings, std::move(on_output));
  co_return co_await std::move(driving);
}

// The twin's drive hands each chunk to the coroutine with a reply channel for the stop flag.
struct Delivery {
  session::OutputEvent event;
  rt::OneShot<bool>::Sender reply;
};
using DeliveryChannel = rt::Channel<Delivery>;

asio::awaitable<bool> forward_output_chunk(DeliveryChannel::Sender tx, session::OutputEvent event) {
  auto [reply_tx, reply_rx] = rt::OneShot<bool>::make();
  auto sending = tx.send(Delivery{std::move(event), std::move(reply_tx)});
  if (!co_await std::move(sending)) co_return true;
  auto replying = reply_rx.receive();
  std::optional<bool> flag = co_await std::move(replying);
  co_return flag.value_or(true);
}

// The twin: one task starts the exec and runs the drive; each step of the coroutine, on the
// loop's thread, calls on_output for what the drive delivered and answers once the task ended.
class CompletionOperation final : public PendingOperation {
 public:
  CompletionOperation(SessionHandle handle, session::StartRequest request, session::CompletionSettings settings,
                      std::optional<Ref> on_output)
      : handle_(std::move(handle)), request_(std::move(request)), settings_(settings) {
    if (on_output) sink_ = std::make_shared<OutputSink>(std::move(*on_output));
  }

  ~CompletionOperation() override {
    if (deliveries_) deliveries_->forget(ticket_);
    if (task_.valid() && !task_.is_finished()) task_.abort();
    task_.detach();
  }

  void start(std::function<void()> wake) override {
    wake_ = std::move(wake);
    session::OutputCallback callback;
    if (sink_) {
      auto [tx, rx] = DeliveryChannel::make(1);
      deliveries_.emplace(std::move(rx));
      callback = [tx = std::move(tx)](session::OutputEvent event) { return forward_output_chunk(tx, std::move(event)); };
    }
    task_ = rt::spawn(start_and_drive(std::move(handle_), std::move(request_), settings_, std::move(callback)));
    task_.on_complete(wake_);
  }

  std::optional<Ref> poll() override {
    for (;;) {
      if (task_.is_finished()) {
        auto outcome = task_.try_take();
        if (!outcome) return std::nullopt;
        if (sink_) sink_->raise_kept();
        Result<session::CompletionOutcome> result = std::move(*outcome).into_value();
        if (!result) raise_error(std::move(result).error());
        return Ref::steal(to_py(describe_completion(*result)));
      }
      if (!deliveries_) return std::nullopt;
      auto polled = deliveries_->poll_receive(wake_, ticket_);
      if (!polled) return std::nullopt;
      if (!*polled) {
        deliveries_.reset();  // the drive let go of its callback
        continue;
      }
      Delivery& d = **polled;
      d.reply.send(call_on_output(*sink_, std::move(d.event)));
    }
  }

 private:
  SessionHandle handle_;
  session::StartRequest request_;
  session::CompletionSettings settings_;
  std::shared_ptr<OutputSink> sink_;
  std::function<void()> wake_;
  std::optional<DeliveryChannel::Receiver> deliveries_;
  rt::PollTicket ticket_;
  rt::JoinHandle<Result<session::CompletionOutcome>> task_;
};

Ref run_to_completion_body(const SessionHandle& self, Command command, std::optional<Ref> on_output,
                           Defaulted<ShellArg> shell, std::optional<std::string> cwd, std::optional<TextMap> env,
                           std::optional<Principal> user, std::optional<Principal> group,
                           std::optional<double> timeout_sec, std::optional<std::string> exec_id,
                           bool reap_group_on_exit, bool poweroff_on_exit, bool inherit_image_env,
                           Defaulted<double> client_grace_sec) {
  const session::CompletionSettings settings = completion_options_from_args(client_grace_sec, timeout_sec);
  auto request = start_options_from_args(self, std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                         std::move(user), std::move(group), timeout_sec, false, std::move(exec_id),
                                         reap_group_on_exit, poweroff_on_exit, inherit_image_env);
  std::shared_ptr<OutputSink> sink;
  session::OutputCallback callback;
  if (on_output) {
    sink = std::make_shared<OutputSink>(std::move(*on_output));
    callback = on_calling_thread(sink);
  }
  auto driven = py::block_on(start_and_drive(clone_session_handle(self), std::move(request), settings, std::move(callback)));
  if (sink) sink->raise_kept();
  if (!driven) raise_error(std::move(driven).error());
  return Ref::steal(to_py(describe_completion(*driven)));
}

std::unique_ptr<PendingOperation> run_to_completion_async_body(
    const SessionHandle& self, Command command, std::optional<Ref> on_output, Defaulted<ShellArg> shell,
    std::optional<std::string> cwd, std::optional<TextMap> env, std::optional<Principal> user,
    std::optional<Principal> group, std::optional<double> timeout_sec, std::optional<std::string> exec_id,
    bool reap_group_on_exit, bool poweroff_on_exit, bool inherit_image_env, Defaulted<double> client_grace_sec) {
  const session::CompletionSettings settings = completion_options_from_args(client_grace_sec, timeout_sec);
  auto request = start_options_from_args(self, std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                         std::move(user), std::move(group), timeout_sec, false, std::move(exec_id),
                                         reap_group_on_exit, poweroff_on_exit, inherit_image_env);
  return std::make_unique<CompletionOperation>(clone_session_handle(self), std::move(request), settings,
                                               std::move(on_output));
}

}  // namespace

ZZ_DEFINITION void define_session_run_to_completion(ClassDef<SessionHandle>& c) {
  c.method<&run_to_completion_body>(
      "run_to_completion($self, command, *, on_output=None, shell=..., cwd=None, env=None, user=None, group=None, "
      "timeout_sec=None, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, "
      "client_grace_sec=...)\n--\n\n"
      "Start, stream, and collect one command: exactly one `ExecResult` back (BIND-6..10).\n"
      "\n"
      "With `on_output`, each `OutputChunk` is handed to it as it arrives. The result then\n"
      "comes from the ack that follows the terminal `exit` event, or, when the stream ends\n"
      "without one, from a wait and ack. When `timeout_sec + client_grace_sec` passes first\n"
      "(or, with no `timeout_sec`, the VM's maximum lifetime), the process group is killed\n"
      "and the exec waited for and acked within `client_grace_sec` once more; if that fails\n"
      "too the result is synthesized with `posix_exit_code` 124. `posix_exit_code` and\n"
      "`notes` say what ended the command.\n"
      "\n"
      "An exception from `on_output` stops delivery; the exec is still waited for and acked\n"
      "so nothing is left behind, and then the exception is re-raised. `shell`, `user`,\n"
      "`group`, `reap_group_on_exit`, `poweroff_on_exit` and `inherit_image_env` mean what they mean on `run()`:\n"
      "`shell=\"bash\"` with a script string runs it under bash, which dash-based images need for\n"
      "`pipefail`.");
  c.awaitable<&run_to_completion_async_body, OnCancel::Abort>(
      "run_to_completion_async($self, command, *, on_output=None, shell=..., cwd=None, env=None, user=None, "
      "group=None, timeout_sec=None, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, "
      "inherit_image_env=False, client_grace_sec=...)\n--\n\n"
      "The awaitable twin of `run_to_completion`, with its keywords.\n"
      "\n"
      "`on_output` is a plain function, called on the event loop's thread between the\n"
      "coroutine's steps, one chunk at a time: the drive on the shared runtime waits for each\n"
      "call to return before it reads on, so a slow callback slows the stream rather than\n"
      "buffering it. An exception from it stops delivery and is re-raised once the exec is\n"
      "waited for and acked, as in `run_to_completion`. Cancelling the call stops the drive and\n"
      "leaves the exec running in the VM.");
}

}  // namespace zz::py
