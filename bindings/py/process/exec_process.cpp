// ExecProcess and OutputGap: a spawned exec, its two sides and the ranges it lost.
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/process/process.hpp"
#include "bindings/py/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// Read from the shared `ExecRef`, which every copy of the process holds.
std::string_view exec_process_id(const ExecProcess& p) { return p.ref->exec_id; }

// Wraps the side once and caches the Python object in `ProcessSides`, answering that cached object
// afterwards, so `proc.stdout` is the same iterator each time and two loops never split one side's
// bytes. This runs only with the interpreter lock held, which keeps the check-then-set from
// racing.
Ref side_object(const ByteStream& side, Ref& cached) {
  if (!cached) cached = Ref::steal(wrap(side));
  return cached;
}
Ref stdout_of(const ExecProcess& p) { return side_object(p.sides->out, p.sides->out_object); }
Ref stderr_of(const ExecProcess& p) { return side_object(p.sides->err, p.sides->err_object); }
// A copy taken at this call: gaps recorded later appear only in a later read of `gaps`.
std::vector<session::OutputGap> gaps_of(const ExecProcess& p) { return p.gaps->snapshot(); }

// `exec_wait_timeout` maps None to the default wait; this one body serves both `wait` and
// `wait_async`.
asio::awaitable<Result<ExecResult>> exec_process_wait_body(const ExecProcess& self, std::optional<double> timeout) {
  return as_result(session::wait_exec(*self.ref, exec_wait_timeout(timeout)));
}

// Answers the daemon's verdict as a bool: False when the process group was already gone.
asio::awaitable<Result<bool>> exec_process_kill_body(const ExecProcess& self) { return session::kill_exec(*self.ref); }

// Only the exec id, the one field that names the process.
std::string process_repr(const ExecProcess& p) { return codec::cat("ExecProcess(exec_id=", repr_text(p.ref->exec_id), ")"); }

// `wait` and `wait_async` are registered from one body, and `kill` through `method_and_twin`; all
// of them act on the shared `ExecRef` and never touch the side readers.
ZZ_DEFINITION void define_process(ClassDef<ExecProcess>& c) {
  c.doc("A running exec as two byte iterators, a `wait()`, and an idempotent `kill()`.\n"
        "\n"
        "Built by `Session.spawn`, never by a constructor: a process with no exec behind it is one\n"
        "whose every method fails in a way that looks like a dead VM.");
  c.getter<&exec_process_id>("exec_id", "The exec id, which is the idempotency key: `Session.exec(exec_id)` reattaches to it.");
  c.getter<&stdout_of>("stdout",
                       "The child's standard output. The same iterator every time, since two over one side\n"
                       "would split its bytes between them.");
  c.getter<&stderr_of>("stderr",
                       "The child's standard error. Order is kept within each side and isn't recoverable\n"
                       "between them; `ExecHandle.stream()` has the interleaving.");
  c.getter<&gaps_of>("gaps",
                     "Every byte range the daemon couldn't replay, under `gap_policy=\"event\"`. Empty under\n"
                     "the default policy, where a gap raises from both iterators instead.");
  c.method<&exec_process_wait_body>("wait($self, timeout=None)\n--\n\n"
                       "Polls the daemon's exec record until the command is done, or raises `TimeoutError`.\n"
                       "\n"
                       "From the record, not from the iterators ending: a stream that stopped carrying bytes\n"
                       "is the same observation for a cut connection and a finished command. A timeout hasn't\n"
                       "touched the exec, so a caller can wait again. `timeout` defaults to `ExecHandle.wait`'s.");
  c.awaitable<&exec_process_wait_body, OnCancel::Abort>(
      "wait_async($self, timeout=None)\n--\n\nThe awaitable twin of `wait`. Cancelling it leaves the exec untouched.");
  c.method_and_twin<&exec_process_kill_body, OnCancel::Abort>(
      "kill($self)\n--\n\n"
      "Signals the whole process group. Idempotent: `False` means nothing was signalled\n"
      "because the group was already gone, which is the outcome a kill wanted, so a caller\n"
      "can call this in a `finally` without guarding it.");
  c.repr<&process_repr>();
}

// None when the stream ended on the gap with no later output to name a side; otherwise the side's
// name from `output_side_name`.
std::optional<std::string_view> gap_stream(const session::OutputGap& g) {
  if (!g.stream) return std::nullopt;
  return session::output_side_name(*g.stream);
}
// For a gap of 64 bytes starting at offset 100 of stdout, the repr shows start=100 and end=164,
// since end is exclusive and is the offset a resume passes.
std::string exec_process_gap_repr(const session::OutputGap& g) {
  return codec::cat("OutputGap(stream=",
                    repr_optional(gap_stream(g), [](std::string_view s) { return repr_text(s); }),
                    ", start=", g.start, ", end=", g.end, ")");
}

// `start` and `end` are plain fields read directly; only `stream` is translated from the optional
// side.
ZZ_DEFINITION void define_gap(ClassDef<session::OutputGap>& c) {
  c.doc("One byte range the daemon couldn't replay, under `gap_policy=\"event\"`.\n"
        "\n"
        "`start` inclusive and `end` exclusive, as on the stream's `Gap` event, so `end` is the\n"
        "offset a resume passes.");
  c.getter<&gap_stream>("stream",
                        "`\"stdout\"` or `\"stderr\"`: the side of the output that followed the gap, whose log has\n"
                        "the hole. `None` when the stream ended on the gap, with nothing after it to name one.");
  c.getter<&session::OutputGap::start>("start");
  c.getter<&session::OutputGap::end>("end");
  c.repr<&exec_process_gap_repr>();
}

}  // namespace

// One split task reads the exec's single event stream and fills two channels, one per side; their
// receivers become the two `ByteStream`s, and the gap list is shared between the task and `gaps`.
ExecProcess start_exec_process(session::ExecRef ref, session::ExecStreamSettings settings, session::GapPolicy policy) {
  // Each side's reader decodes into the bytes object it hands out.
  settings.leave_output_encoded = true;
  // The ref is moved into shared ownership so the process object and its copies hold one
  // `ExecRef`; the split task is handed a reference to it.
  auto shared = std::make_shared<const session::ExecRef>(std::move(ref));
  auto [out_tx, out_rx] = session::make_side_channel();
  auto [err_tx, err_rx] = session::make_side_channel();
  auto gaps = std::make_shared<session::GapList>();
  // Copies of the senders are kept only to watch for the readers going away, since the originals
  // are moved into the split task.
  session::SideChannel::Sender out_listener = out_tx;
  session::SideChannel::Sender err_listener = err_tx;
  // The join handle is shared so that the callback below can hold it and abort the task.
  auto task = std::make_shared<rt::JoinHandle<void>>(
      rt::spawn(session::split_exec_output(*shared, settings, std::move(out_tx), std::move(err_tx), gaps, policy)));
  // A quiet command would otherwise keep its connection open until it next wrote.
  when_readers_gone<session::SideItem>({&out_listener, &err_listener}, [task] { task->abort(); });
  // The cached Python objects start empty and are filled by `side_object` on first access.
  auto sides = std::make_shared<ProcessSides>();
  sides->out = ByteStream{std::make_shared<SideReader>(std::move(out_rx)), {}};
  sides->err = ByteStream{std::make_shared<SideReader>(std::move(err_rx)), {}};
  return ExecProcess{std::move(shared), std::move(sides), std::move(gaps), {}};
}

// Each type is built from its definition function; `register_process` adds `ByteStream`,
// `ExecProcess` and `OutputGap`, but not `ByteStreamNext`.
PyTypeObject* PyClass<ExecProcess>::make_type() { return class_type<ExecProcess>(define_process); }
PyTypeObject* PyClass<session::OutputGap>::make_type() { return class_type<session::OutputGap>(define_gap); }

ZZ_DEFINITION void register_process(Registrar& r) {
  r.add_class<ByteStream>();
  r.add_class<ExecProcess>();
  r.add_class<session::OutputGap>();
}

}  // namespace zz::py
