// An exec's output as a Python iterator and async iterator. A task on the shared runtime (the pump)
// reads the daemon's event stream and hands its items over a channel bounded in output bytes, a
// batch at a time; the iterator gives them out one by one to any thread or event loop.
#pragma once

#include <memory>
#include <optional>

#include "bindings/py/channel_reader.hpp"
#include "bindings/py/exec/exec.hpp"
#include "components/app/session/exec_stream.hpp"

namespace zz::py {

using StreamItem = Result<session::ExecEvent>;
using StreamChannel = rt::BatchChannel<StreamItem>;

using StreamReceiver = ChannelReader<StreamItem>;
using ExecStreamNext = NextItem<StreamItem>;

struct ExecStream {
  std::shared_ptr<StreamReceiver> receiver;
  rt::MadeInProcess made;
};

// Starts the pump over `ref`'s events with `settings` and returns the stream it feeds. The pump
// ends at once when the stream's last reader is gone.
ExecStream start_exec_stream(session::ExecRef ref, session::ExecStreamSettings settings);

// The stream keywords as ExecHandle.stream and Session.spawn take them: `max_reconnects` None is
// 20, `idle_timeout` None is 60 seconds (a refused duration is raised).
session::ExecStreamSettings stream_settings_from_args(std::uint64_t offset, bool reconnect,
                                                      std::optional<std::uint32_t> max_reconnects, bool error_on_gap,
                                                      std::optional<double> idle_timeout);

// Decodes output the stream left in base64 straight into the bytes object its chunk's `data` hands
// out; raises the failure of undecodable output. Output already decoded is left as it is.
void decode_chunk(session::OutputEvent& event);

// The event as its Python record, or the failure raised; nothing at the end of the stream.
std::optional<Ref> stream_item_to_python(std::optional<StreamItem> item);

// OutputChunk, Gap, Exit, ExecStream.
// The stream's three event classes, in the exec group's order.
void register_exec_events(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::ExecStream, "ExecStream");
ZZ_PY_CLASS(zz::py::ExecStreamNext, "ExecStreamNext");
ZZ_PY_CLASS(zz::session::OutputEvent, "OutputChunk");
ZZ_PY_CLASS(zz::session::GapEvent, "Gap");
ZZ_PY_CLASS(zz::session::ExitEvent, "Exit");
