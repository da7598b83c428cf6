// `Session.keep_awake` and the handle it returns. The loop is a detached task of the shared runtime;
// the handle only asks it to stop and reads the outcome it records once.
#include "bindings/py/keepalive/keep_awake.hpp"

#include <cstdio>
#include <optional>

#include "bindings/py/kit/repr.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "components/app/sandbox/sandbox.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace asio = boost::asio;

// Any object; only whether it was given and not None matters.
struct AnyValue {};
// The conversion ignores the object completely, so a Python value of any type is accepted for the
// exit parameters.
template <>
struct FromPy<AnyValue> {
  static AnyValue convert(PyObject*) { return {}; }
};

// The object a method was called on, handed back as itself (a new reference, made where the
// interpreter lock is held). The coroutine object keeps it alive meanwhile.
struct SelfObject {
  // A borrowed pointer: SelfObject holds no reference of its own.
  PyObject* object;
};
template <>
struct ToPy<SelfObject> {
  // Adds one reference before handing the object back, because the result must be a new reference
  // and the stored pointer is borrowed.
  static PyObject* convert(SelfObject s) {
    Py_INCREF(s.object);
    return s.object;
  }
};

namespace {

using session::KeepAwakeReport;

// The idle window assumed when neither the caller nor a sandbox supplies one.
constexpr TimeSpan kDefaultIdleWindow = TimeSpan::from_secs(60);
// The upper bound on the derived interval. An explicit interval is not capped here.
constexpr TimeSpan kIntervalCap = TimeSpan::from_secs(20);

// Used for every argument given in seconds, so a value that duration_of_secs_f64 rejects raises at
// call time, before the loop starts.
TimeSpan interval_or_raise(double value) {
  auto span = duration_of_secs_f64(value);
  if (!span) raise_error(std::move(span).error());
  return *span;
}

// ---- Session.keep_awake ----

KeepAwakeHandle keep_awake_body(const SessionHandle& self, std::optional<double> interval, bool while_busy,
                                std::optional<double> max_duration, std::optional<double> idle_window,
                                std::optional<std::uint32_t> tolerated_errors) {
  // The daemon session is copied now (under the sandbox's lock for a sandbox-held one), with the
  // idle window the sandbox knows for its VM and a probe that ends the task once the VM stops
  // running. A session no sandbox holds knows no idle window and has no probe.
  std::optional<session::DaemonSession> daemon;
  // Set only on the sandbox path; it stays empty for a session the handle holds directly.
  std::optional<TimeSpan> known_window;
  std::optional<session::RunningProbe> probe;
  // The first alternative of held is a DaemonSession owned by the handle. The other alternative,
  // reached with std::get<1>, points to a SharedSandbox.
  if (auto* owned = std::get_if<session::DaemonSession>(&self.held)) {
    daemon = *owned;
  } else {
    sandbox::SharedSandbox& cell = *std::get<1>(self.held);
    // The guard is held until the end of this branch, so the session, idle window and probe are
    // all read under one lock.
    auto guard = lock_sandbox_blocking(cell);
    // A sandbox with no session raises a Precondition error instead of starting a keepalive with
    // nothing to poll.
    if (!cell.sandbox.session) raise_error(Error(ErrorKind::Precondition, "this sandbox holds no running session to keep awake"));
    daemon = *cell.sandbox.session;
    known_window = cell.sandbox.idle_window;
    probe = sandbox::sandbox_still_running(cell.sandbox);
  }
  session::KeepAwakeSettings settings;
  // An explicit idle_window takes priority, then the sandbox's known window, then 60 seconds.
  settings.idle_window = idle_window ? interval_or_raise(*idle_window) : known_window.value_or(kDefaultIdleWindow);
  if (interval) {
    settings.interval = interval_or_raise(*interval);
  } else {
    // The default interval is a third of the window, capped at 20 seconds. A 30-second window
    // gives 10, a 60-second window gives 20, and a 90-second window gives 30, which is capped to
    // 20.
    settings.interval = std::min(TimeSpan::from_chrono(settings.idle_window.to_chrono() / 3), kIntervalCap);
  }
  // When max_duration is None, the field keeps its default.
  if (max_duration) settings.max_duration = interval_or_raise(*max_duration);
  settings.tolerated_errors = tolerated_errors.value_or(session::DEFAULT_TOLERATED_ERRORS);
  settings.while_busy = while_busy;
  // The daemon session and the probe are moved into the loop. If the start fails, its error is
  // raised and no handle is created.
  auto started = session::start_keep_awake(std::move(*daemon), std::move(settings), std::move(probe));
  if (!started) raise_error(std::move(started).error());
  // The handle's second member is value-initialised.
  return KeepAwakeHandle{std::move(*started), {}};
}

// ---- KeepAwake ----

bool keep_awake_running_of(const KeepAwakeHandle& self) { return session::keep_awake_running(*self.control); }
// The running flag is printed in lowercase through repr_bool_lower.
std::string keep_awake_handle_repr(const KeepAwakeHandle& self) {
  return codec::cat("KeepAwake(running=", repr_bool_lower(keep_awake_running_of(self)), ")");
}

// Takes the handle by value and moves its control into stop_keep_awake.
asio::awaitable<Result<KeepAwakeReport>> keep_awake_stop_body(KeepAwakeHandle self) {
  return session::stop_keep_awake(std::move(self.control));
}

// A None timeout leaves limit empty when it is passed to wait_keep_awake.
asio::awaitable<Result<std::optional<KeepAwakeReport>>> keep_awake_wait_body(KeepAwakeHandle self, std::optional<double> timeout) {
  std::optional<TimeSpan> limit;
  if (timeout) limit = interval_or_raise(*timeout);
  // Only the shared state is passed, so the handle's control is not moved out.
  return session::wait_keep_awake(self.control->shared, limit);
}

// __enter__ hands back the object it was called on.
Ref keep_awake_enter_body(PyObject* self) { return Ref::borrow(self); }

// A coroutine only so that it fits the awaitable registration. ToPy<SelfObject> adds the reference
// when the value is returned.
asio::awaitable<Result<SelfObject>> keep_awake_aenter_body(PyObject* self) { co_return SelfObject{self}; }

// Awaits the loop's recorded outcome after keep_awake_exit_body has asked it to stop.
asio::awaitable<Result<bool>> keep_awake_stopped_for_exit(std::shared_ptr<session::KeepAwakeShared> shared, bool in_flight) {
  auto waiting = session::await_keepalive_outcome(std::move(shared));
  Result<KeepAwakeReport> outcome = co_await std::move(waiting);
  // A poll's failure never masks the exception already leaving the block.
  if (!outcome && !in_flight) co_return fail(std::move(outcome).error());
  // Always returns false, so Python's with statement never suppresses an exception leaving the
  // block.
  co_return false;
}

// The stop is asked for when called (for `__aexit__`, on the coroutine's first step).
asio::awaitable<Result<bool>> keep_awake_exit_body(KeepAwakeHandle self, std::optional<AnyValue> exc_type,
                                        std::optional<AnyValue>, std::optional<AnyValue>) {
  session::begin_keep_awake_stop(*self.control);
  // exc_type holds a value only when Python passed a non-None exception type, meaning an exception
  // is leaving the block; that becomes in_flight.
  return keep_awake_stopped_for_exit(self.control->shared, exc_type.has_value());
}

ZZ_DEFINITION void define_handle(ClassDef<KeepAwakeHandle>& c) {
  c.doc("A running keepalive. Use as a context manager, or call `stop()`.\n"
        "\n"
        "Keep a reference: dropping this object stops the keepalive.");
  c.getter<&keep_awake_running_of>("running", "Whether the keepalive is still polling.");
  // The second text concerns the awaitable twin, where cancellation applies.
  c.method_and_twin<&keep_awake_stop_body, OnCancel::Abort>(
      "stop($self)\n--\n\nStops polling and returns the report. Raises the poll's error if one ended it.",
      "The stop is asked for before the first await, so\n"
      "cancelling this still stops the keepalive; only the wait for its report is given up.");
  c.method_and_twin<&keep_awake_wait_body, OnCancel::Abort>(
      "wait($self, timeout=None)\n--\n\n"
      "Waits for the keepalive to end on its own (`while_busy` or `max_duration`).\n"
      "\n"
      "Returns `None` if it is still running when `timeout` seconds pass.");
  c.method<&keep_awake_enter_body>("__enter__($self)\n--\n\n");
  // The same body serves __exit__ here and __aexit__ below; only the registration differs.
  c.method<&keep_awake_exit_body>(
      "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
      "Stops the keepalive. A poll error does not mask an exception already in flight.");
  c.awaitable<&keep_awake_aenter_body, OnCancel::Abort>("__aenter__($self)\n--\n\n`async with session.keep_awake() as k:`.");
  c.awaitable<&keep_awake_exit_body, OnCancel::Abort>(
      "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n`__exit__`, awaited.");
  c.repr<&keep_awake_handle_repr>();
}

// ---- KeepAwakeReport ----

std::string_view end_of(const KeepAwakeReport& r) { return session::keep_awake_end_name(r.end); }
// Elapsed time as a float number of seconds for Python.
double elapsed_of(const KeepAwakeReport& r) { return r.elapsed.as_secs_f64(); }

// Prints elapsed with one decimal place, and last_busy as Some(true), Some(false) or None.
std::string keep_awake_report_repr(const KeepAwakeReport& r) {
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", r.elapsed.as_secs_f64());
  std::string busy = r.last_busy ? codec::cat("Some(", repr_bool_lower(*r.last_busy), ")") : std::string("None");
  return codec::cat("KeepAwakeReport(end=", repr_text(end_of(r)), ", polls=", r.polls, ", last_busy=", busy,
                    ", elapsed_sec=", elapsed, ")");
}

ZZ_DEFINITION void define_report(ClassDef<KeepAwakeReport>& c) {
  c.doc("What a finished keepalive did.");
  c.getter<&end_of>("end", "Why it ended: `\"stopped\"`, `\"idle\"`, `\"elapsed\"`, or `\"not-running\"`.");
  c.getter<&KeepAwakeReport::polls>("polls", "Health polls that answered.");
  c.getter<&KeepAwakeReport::last_busy>("last_busy", "`busy` from the last answered poll, or `None` when none answered.");
  c.getter<&elapsed_of>("elapsed_sec", "Seconds from start to end.");
  c.repr<&keep_awake_report_repr>();
}

}  // namespace

// Registered as a plain method with no awaitable twin: it returns the handle at once, with the
// loop already started.
ZZ_DEFINITION void define_session_keep_awake(ClassDef<SessionHandle>& c) {
  c.method<&keep_awake_body>(
      "keep_awake($self, interval=None, *, while_busy=False, max_duration=None, idle_window=None, "
      "tolerated_errors=None)\n"
      "--\n"
      "\n"
      "Keeps the VM awake by polling health from this process until stopped.\n"
      "\n"
      "The platform counts only inbound requests as activity, so an exec working with no\n"
      "client traffic is suspended once `maxIdleDurationSeconds` passes. This polls\n"
      "`/v1/health` every `interval` seconds (default: a third of the idle window, at most\n"
      "20) on a background task and returns at once. `while_busy` ends it once no exec is\n"
      "running; `max_duration` ends it after that many seconds. `idle_window` is the VM's\n"
      "`maxIdleDurationSeconds`: a sandbox-held session knows it, an attached one assumes\n"
      "the platform minimum of 60, and `interval` may be at most half of it.\n"
      "`tolerated_errors` is how many retryable poll failures in a row it retries, a second\n"
      "apart, before it ends with the error; omitted, it's the core's\n"
      "`DEFAULT_TOLERATED_ERRORS`.\n"
      "\n"
      "On a sandbox-held session a suspend or terminate through the sandbox ends the\n"
      "keepalive before its next poll. Stop it before suspending through anything else,\n"
      "or the next poll auto-resumes the VM. Dropping the returned handle stops it.");
}

PyTypeObject* PyClass<KeepAwakeHandle>::make_type() { return class_type<KeepAwakeHandle>(define_handle); }
PyTypeObject* PyClass<KeepAwakeReport>::make_type() { return class_type<KeepAwakeReport>(define_report); }

// Adds both keepalive types, the handle and its report, to the module.
ZZ_DEFINITION void register_keep_awake(Registrar& r) {
  r.add_class<KeepAwakeHandle>();
  r.add_class<KeepAwakeReport>();
}

}  // namespace zz::py
