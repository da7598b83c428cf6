// ExecHandle: one exec addressed by its id. Each method is one daemon call (or wait) on its own
// share of the reference; the handle never goes back to the Session that made it.
#include "bindings/py/exec/exec.hpp"
#include "bindings/py/exec/exec_stream.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/runtime.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace asio = boost::asio;

// None becomes 300 seconds; 2.5 becomes a span of 2.5 s. A value duration_of_secs_f64 refuses is
// raised as a Python exception.
TimeSpan exec_wait_timeout(std::optional<double> seconds) {
  constexpr double kDefaultExecWaitSeconds = 300.0;
  auto span = duration_of_secs_f64(seconds.value_or(kDefaultExecWaitSeconds));
  if (!span) raise_error(std::move(span).error());
  return *span;
}

// An error result from the daemon call is passed up unchanged by ZZ_CO_ASSIGN; a record is turned
// into an ExecResult by describe_exec_outcome.
asio::awaitable<Result<ExecResult>> as_result(asio::awaitable<Result<session::PollResponse>> call) {
  ZZ_CO_ASSIGN(session::PollResponse record, co_await std::move(call));
  co_return describe_exec_outcome(record);
}

namespace {

// Copies the ExecRef out of the shared pointer, so each call owns its own reference and the handle
// itself is never changed.
session::ExecRef ref_of(const ExecHandle& self) { return *self.ref; }

// Only a timeout the caller actually gave is passed on; an omitted one falls to the 300-second
// default.
TimeSpan wait_timeout(Defaulted<double> timeout) { return exec_wait_timeout(timeout.given); }

// These bodies are not coroutines: they build the awaitable at once from a fresh copy of the
// reference, and the runtime then drives it.
asio::awaitable<Result<ExecResult>> poll_body(const ExecHandle& self) { return as_result(session::poll_exec(ref_of(self))); }
asio::awaitable<Result<ExecResult>> ack_body(const ExecHandle& self) { return as_result(session::ack_exec(ref_of(self))); }
asio::awaitable<Result<bool>> exec_handle_kill_body(const ExecHandle& self) { return session::kill_exec(ref_of(self)); }

// The timeout is converted before the awaitable exists, so a refused duration raises at the call
// and no poll is ever sent.
asio::awaitable<Result<ExecResult>> exec_handle_wait_body(const ExecHandle& self, Defaulted<double> timeout) {
  return as_result(session::wait_exec(ref_of(self), wait_timeout(timeout)));
}

asio::awaitable<Result<ExecResult>> wait_and_ack_body(const ExecHandle& self, Defaulted<double> timeout) {
  return as_result(session::wait_and_ack(ref_of(self), wait_timeout(timeout)));
}

// The bytes are copied into a string for the request. With eof set, the data and the EOF go out in
// one daemon call.
asio::awaitable<Result<session::StdinResponse>> write_stdin_body(const ExecHandle& self, BytesView data, bool eof) {
  return session::write_stdin(ref_of(self), std::string(data.data), eof);
}

// A write of zero bytes with eof set, which sends EOF alone.
asio::awaitable<Result<session::StdinResponse>> close_stdin_body(const ExecHandle& self) {
  return session::write_stdin(ref_of(self), std::string(), true);
}

// The settings are checked before the pump starts, so a bad idle_timeout raises before any
// connection is made.
ExecStream stream_body(const ExecHandle& self, std::uint64_t offset, bool reconnect,
                       std::optional<std::uint32_t> max_reconnects, bool error_on_gap,
                       std::optional<double> idle_timeout) {
  return start_exec_stream(ref_of(self),
                           stream_settings_from_args(offset, reconnect, max_reconnects, error_on_gap, idle_timeout));
}

std::string_view exec_handle_id(const ExecHandle& self) { return self.ref->exec_id; }
std::string exec_handle_repr(const ExecHandle& self) { return codec::cat("ExecHandle(exec_id=", repr_text(self.ref->exec_id), ")"); }

ZZ_DEFINITION void define(ClassDef<ExecHandle>& c) {
  c.doc("One exec, addressed by its caller-minted id.\n"
        "\n"
        "The id is the idempotency key, so a handle survives a process restart: rebuild it\n"
        "through `Session.exec(exec_id)` and every method still addresses the same server-side\n"
        "exec.");
  c.getter<&exec_handle_id>("exec_id");
  // method_and_twin registers the blocking method and its awaitable twin from one body. wait and
  // wait_and_ack are instead registered in two steps, so each form gets its own docstring.
  c.method_and_twin<&poll_body, OnCancel::Abort>(
      "poll($self)\n--\n\nReads current status and output. Read-only server-side; safe to spin on.");
  c.method<&exec_handle_wait_body>(
      "wait($self, timeout=...)\n--\n\n"
      "Polls until the exec is done, or raises `TimeoutError`.\n"
      "\n"
      "A timeout has not touched the exec \xe2\x80\x94 polling is read-only and output lives until\n"
      "it is acked \xe2\x80\x94 so a caller that gives up can come back and poll again.");
  c.awaitable<&exec_handle_wait_body, OnCancel::Abort>(
      "wait_async($self, timeout=...)\n--\n\n"
      "The awaitable twin of `wait`. Cancelling it is giving up as a timeout does: the exec\n"
      "is untouched.");
  c.method_and_twin<&write_stdin_body, OnCancel::Abort>(
      "write_stdin($self, data, *, eof=False)\n--\n\n"
      "Writes to the child's stdin. Requires the exec to have been started with\n"
      "`stdin=True`, or the daemon answers 409.\n"
      "\n"
      "`eof` in the same call is the common case for feeding a prompt: two round trips\n"
      "would leave a window where the child has the bytes but not the EOF that says the\n"
      "input is complete.");
  c.method_and_twin<&close_stdin_body, OnCancel::Abort>(
      "close_stdin($self)\n--\n\n"
      "Sends EOF. Nothing else closes stdin: the daemon's copy of the pipe outlives the\n"
      "child's wait, so a child blocked reading stdin hangs until its timeout otherwise.");
  c.method_and_twin<&ack_body, OnCancel::Abort>(
      "ack($self)\n--\n\nReleases the buffered output and starts the TTL clock.");
  c.method_and_twin<&exec_handle_kill_body, OnCancel::Abort>(
      "kill($self)\n--\n\n"
      "Signals the whole process group. `False` means nothing was signalled because the\n"
      "child had already been reaped \xe2\x80\x94 which is the outcome a kill wanted.");
  c.method<&wait_and_ack_body>(
      "wait_and_ack($self, timeout=...)\n--\n\n"
      "Wait, then ack, returning the result that carries the output.\n"
      "\n"
      "Which result comes back matters: the ack response carries the released output and\n"
      "a poll issued after the ack reports `acked` with none, so returning the wrong one\n"
      "is a silent empty-output bug. The core sequences it.");
  c.awaitable<&wait_and_ack_body, OnCancel::Abort>(
      "wait_and_ack_async($self, timeout=...)\n--\n\n"
      "The awaitable twin of `wait_and_ack`. Cancelled during the wait it leaves the exec\n"
      "untouched; cancelled during the ack, the ack may have landed.");
  c.method<&stream_body>(
      "stream($self, *, offset=0, reconnect=True, max_reconnects=None, error_on_gap=False, idle_timeout=None)\n--\n\n"
      "An iterator over output as it arrives, reconnecting at the last good offset.\n"
      "\n"
      "`error_on_gap=True` turns an evicted byte range into an exception instead of a\n"
      "`Gap` event, which is what a caller that must have complete output wants.\n"
      "`reconnect=False` ends the iterator at a cut instead, for a caller doing its own\n"
      "reconnection.\n"
      "\n"
      "`max_reconnects` (20 when None) bounds the connections lost or refused retryably\n"
      "over the stream's whole life, counted from its start and never reset by output:\n"
      "the one past the limit raises `RetryableError`. A connection silent for longer than\n"
      "`idle_timeout` seconds (60 when None) counts as lost.");
  c.repr<&exec_handle_repr>();
}

}  // namespace

PyTypeObject* PyClass<ExecHandle>::make_type() { return class_type<ExecHandle>(define); }

// Registers ExecStream first, then the handle and the result, then the three event classes, then
// StdinAck.
ZZ_DEFINITION void register_exec(Registrar& r) {
  r.add_class<ExecStream>();
  r.add_class<ExecHandle>();
  r.add_class<ExecResult>();
  register_exec_events(r);
  r.add_class<session::StdinResponse>();
}

}  // namespace zz::py
