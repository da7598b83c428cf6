// ExecStream: the pump that feeds it, blocking and awaited receives, and the conversion of its items.
#include "bindings/py/exec/exec_stream.hpp"

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "components/core/prelude/duration.hpp"
#include "platform/runtime/task.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// The pump ends on any of three conditions: the event stream ends, the channel refuses a send
// because every reader is gone, or it has just sent an error or an Exit, since either one is the
// stream's final item.
asio::awaitable<void> pump_exec_stream(session::ExecRef ref, session::ExecStreamSettings settings,
                                       StreamChannel::Sender tx) {
  auto stream = session::stream_exec_events(std::move(ref), settings);
  // Flushes the pending batch before the stream blocks on the network, so items already read reach
  // the reader instead of waiting for more output.
  stream.before_wait([&tx] { tx.flush(); });
  for (;;) {
    auto reading = stream.next();
    std::optional<StreamItem> item = co_await std::move(reading);
    if (!item) co_return;
    // Worked out before the item is moved into the send, while it can still be inspected.
    const bool last = !*item || std::holds_alternative<session::ExitEvent>(**item);
    auto sending = tx.send(std::move(*item));
    const bool sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

// Blocks the calling thread for one receive, then converts the item with stream_item_to_python.
std::optional<Ref> next_item(const ExecStream& self) {
  return next_blocking<StreamItem, &stream_item_to_python>(self.receiver);
}

Ref anext_item(const ExecStream& self) { return next_awaitable<StreamItem, &stream_item_to_python>(self.receiver); }

ZZ_DEFINITION void define(ClassDef<ExecStream>& c) {
  c.doc("A Python iterator, and async iterator, over an exec's output.\n"
        "\n"
        "The output comes from a task reading the daemon's event stream into a bounded channel,\n"
        "not from a stored future. `receiver` sits behind the runtime's asynchronous mutex\n"
        "because the stream is shared between threads and a receive needs exclusive access; the\n"
        "lock is held across one receive only, never across a Python call, so it cannot deadlock\n"
        "against the interpreter lock, and being the runtime's own it can be held across the\n"
        "receive an awaiting coroutine waits for.");
  c.iterator<&next_item>();
  c.async_iterator<&anext_item>();
}

ZZ_DEFINITION void define_next(ClassDef<ExecStreamNext>& c) {
  define_next_item<StreamItem, &stream_item_to_python>(
      c, "The awaitable `ExecStream.__anext__` answers: one receive, as a coroutine.\n"
         "\n"
         "A class of its own because the binding makes coroutines of ordinary asynchronous\n"
         "methods but not of the `__anext__` slot, which must return an awaitable. Not in the\n"
         "module, so it has no name a caller types or a stub prints.");
}

}  // namespace

// The pump runs as a task on the shared runtime. Its JoinHandle is held in a shared pointer, so
// the readers-gone callback can abort it after the pump has started.
ExecStream start_exec_stream(session::ExecRef ref, session::ExecStreamSettings settings) {
  // Decoded by the reader, into the bytes object it hands out: one copy fewer, and the runtime
  // thread, which every stream shares, only frames the events.
  settings.leave_output_encoded = true;
  // The channel is bounded by kOutputReadAhead measured in item_weight rather than in item count,
  // so a few large chunks fill it as fast as many small ones.
  auto [tx, rx] =
      StreamChannel::make(session::kOutputReadAhead, [](const StreamItem& item) { return session::item_weight(item); });
  // A second sender kept only for when_readers_gone to watch; the pump owns the first.
  StreamChannel::Sender listener = tx;
  auto pump = std::make_shared<rt::JoinHandle<void>>(rt::spawn(pump_exec_stream(std::move(ref), settings, std::move(tx))));
  // A quiet exec would otherwise keep its connection open until its next event.
  when_readers_gone<StreamItem>({&listener}, [pump] { pump->abort(); });
  return ExecStream{std::make_shared<StreamReceiver>(std::move(rx)), {}};
}

session::ExecStreamSettings stream_settings_from_args(std::uint64_t offset, bool reconnect,
                                                      std::optional<std::uint32_t> max_reconnects, bool error_on_gap,
                                                      std::optional<double> idle_timeout) {
  constexpr std::uint32_t kDefaultMaxReconnects = 20;
  constexpr std::uint64_t kDefaultIdleSeconds = 60;
  session::ExecStreamSettings settings{offset, reconnect, max_reconnects.value_or(kDefaultMaxReconnects), error_on_gap,
                                       TimeSpan::from_secs(kDefaultIdleSeconds)};
  if (idle_timeout) {
    auto span = duration_of_secs_f64(*idle_timeout);
    if (!span) raise_error(std::move(span).error());
    settings.idle_timeout = *span;
  }
  return settings;
}

// Returns nothing at the end of the stream and raises an error item as its exception. An output
// event is decoded into its bytes object first, and then whichever event it is becomes a new
// Python record.
std::optional<Ref> stream_item_to_python(std::optional<StreamItem> item) {
  if (!item) return std::nullopt;
  if (!*item) raise_error(std::move(*item).error());
  if (auto* output = std::get_if<session::OutputEvent>(&**item)) decode_chunk(*output);
  return std::visit([](auto& event) { return Ref::steal(to_py(std::move(event))); }, **item);
}

PyTypeObject* PyClass<ExecStream>::make_type() { return class_type<ExecStream>(define); }
PyTypeObject* PyClass<ExecStreamNext>::make_type() { return class_type<ExecStreamNext>(define_next); }

}  // namespace zz::py
