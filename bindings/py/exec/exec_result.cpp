// ExecResult and StdinAck: read-only records; every getter builds a new Python value.
#include <limits>

#include "bindings/py/exec/exec.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {

namespace {

// These three notes are appended to `notes` word for word by describe_exec_outcome, one for each
// flag that is set.
constexpr std::string_view kTruncatedNote =
    "output truncated: a stream reached the daemon's output cap (RIDIVO_MAX_OUTPUT_BYTES, 8 MiB by default) and the "
    "rest was dropped";
constexpr std::string_view kTimedOutNote =
    "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent SIGTERM, then "
    "SIGKILL";
constexpr std::string_view kWritersNote =
    "a process the command started kept its output pipes open past the daemon's linger deadline; anything it wrote "
    "afterwards was not captured";

// Maps the phase enum to its name, as listed in the `phase` getter's docstring.
std::string_view phase_of(const ExecResult& r) { return session::exec_phase_name(r.phase); }

std::string result_show_int(std::int32_t v) { return codec::cat(v); }

// The repr shows only the id, the phase and the two exit codes. The output, flags and notes are
// left out so that a large result still prints briefly.
std::string result_repr(const ExecResult& r) {
  return codec::cat("ExecResult(exec_id=", repr_text(r.exec_id), ", phase=", repr_text(phase_of(r)),
                    ", exit_code=", repr_optional(r.exit_code, result_show_int),
                    ", posix_exit_code=", repr_optional(r.posix_exit_code, result_show_int), ")");
}

std::string ack_repr(const session::StdinResponse& a) {
  return codec::cat("StdinAck(exec_id=", repr_text(a.exec_id), ", written=", a.written, ", eof=",
                    repr_bool_lower(a.eof), ")");
}

ZZ_DEFINITION void define_result(ClassDef<ExecResult>& c) {
  c.doc("An exec's phase and, once it has one, its outcome.\n"
        "\n"
        "`stdout` and `stderr` are `str` because the daemon's outcome carries them as strings,\n"
        "a shape of its protocol rather than a choice made here. `exit_code` and `signal` are\n"
        "`None` rather than sentinel integers: a signal death has no exit code, and zero is not\n"
        "\"no signal\".");
  c.getter<&ExecResult::exec_id>("exec_id");
  c.getter<&phase_of>("phase", "One of `\"running\"`, `\"exited\"`, or `\"acked\"`.");
  c.getter<&ExecResult::exit_code>("exit_code", "`None` when the child died to a signal rather than exiting.");
  c.getter<&ExecResult::signal>("signal", "The signal that killed the child, when one did.");
  c.getter<&ExecResult::stdout_text>("stdout");
  c.getter<&ExecResult::stderr_text>("stderr");
  c.getter<&ExecResult::truncated>("truncated",
      "Set when either stream hit the output cap and was cut. A flag rather than a\n"
      "sentinel inside the bytes, which would be indistinguishable from output that\n"
      "happens to contain it.");
  c.getter<&ExecResult::timed_out>("timed_out",
      "True when the daemon execution deadline expired, distinct from cancellation.");
  c.getter<&ExecResult::writers_may_be_alive>("writers_may_be_alive",
      "Set when the post-exit linger deadline expired with the pipes still open: some\n"
      "grandchild is alive and may write more that nobody will see.");
  c.getter<&ExecResult::done>("done", "Whether the exec has finished, whichever way.");
  c.getter<&ExecResult::ok>("ok",
      "Whether the command exited zero. False for a signal death and for a still-running\n"
      "exec, since neither is a success.");
  c.getter<&ExecResult::posix_exit_code>("posix_exit_code",
      "The exit code a POSIX shell would report (BIND-6): 124 when a deadline ended the\n"
      "command (the daemon's, or `run_to_completion`'s client deadline), 128 plus the signal\n"
      "for any other signal death, otherwise `exit_code`. `None` only for a running exec.");
  c.getter<&ExecResult::notes>("notes",
      "Human-readable annotations, one per condition that changes how the output reads\n"
      "(BIND-7): truncation at the output cap, an expired deadline, writers left alive, a\n"
      "synthesized result. Empty for a clean result; append them to stderr as they are.");
  c.getter<&ExecResult::synthesized>("synthesized",
      "True when `run_to_completion` synthesized this result because nothing came back\n"
      "after its client-deadline kill (BIND-10): `posix_exit_code` is 124 and the output is\n"
      "unknown, not empty.");
  c.repr<&result_repr>();
}

ZZ_DEFINITION void define_ack(ClassDef<session::StdinResponse>& c) {
  c.doc("What a stdin write accomplished.");
  c.getter<&session::StdinResponse::exec_id>("exec_id");
  c.getter<&session::StdinResponse::written>("written");
  c.getter<&session::StdinResponse::eof>("eof");
  c.repr<&ack_repr>();
}

}  // namespace

// A record with no outcome, meaning the exec is still running, yields only its id and phase.
// Everything else keeps its default: ok is false, the codes are None and the notes are empty.
ExecResult describe_exec_outcome(const session::PollResponse& record) {
  ExecResult r;
  r.exec_id = record.exec_id;
  r.phase = record.phase;
  if (!record.outcome) return r;
  const session::Outcome& o = *record.outcome;
  r.exit_code = o.exit_code;
  r.signal = o.signal;
  r.stdout_text = o.stdout_text;
  r.stderr_text = o.stderr_text;
  r.truncated = o.truncated;
  r.timed_out = o.timed_out;
  r.writers_may_be_alive = o.writers_may_be_alive;
  // An optional compared with 0 is false when it is empty, so a signal death with no exit code is
  // never ok. A zero exit that came with a timeout is not ok either.
  r.ok = o.exit_code == 0 && !o.timed_out;
  // The timeout wins over any exit code. After that comes a present exit code, including 0. After
  // that comes 128 plus the signal, so SIGKILL (9) becomes 137. With neither, posix_exit_code
  // stays None.
  if (o.timed_out) {
    r.posix_exit_code = 124;
  } else if (o.exit_code) {
    r.posix_exit_code = o.exit_code;
  } else if (o.signal && *o.signal <= std::numeric_limits<std::int32_t>::max() - 128) {
    // A signal number no kernel sends cannot overflow the shell's code: it has none then.
    r.posix_exit_code = 128 + *o.signal;
  }
  // Notes are added in a fixed order (truncation, timeout, writers), and each is added only when
  // its flag is set.
  if (o.truncated) r.notes.emplace_back(kTruncatedNote);
  if (o.timed_out) r.notes.emplace_back(kTimedOutNote);
  if (o.writers_may_be_alive) r.notes.emplace_back(kWritersNote);
  return r;
}

PyTypeObject* PyClass<ExecResult>::make_type() { return class_type<ExecResult>(define_result); }
PyTypeObject* PyClass<session::StdinResponse>::make_type() { return class_type<session::StdinResponse>(define_ack); }

}  // namespace zz::py
