// A spawned exec in the shape of a local child process: two byte iterators split out of the one
// event stream, the gaps the daemon could not replay, a wait and a kill.
#pragma once

#include <memory>

#include "bindings/py/channel_reader.hpp"
#include "bindings/py/exec/exec.hpp"
#include "components/app/session/split.hpp"

namespace zz::py {

using SideReader = ChannelReader<session::SideItem>;
using ByteStreamNext = NextItem<session::SideItem>;

// One side of the output.
struct ByteStream {
  std::shared_ptr<SideReader> receiver;
  rt::MadeInProcess made;
};

// The two sides as Python objects, made on first access so that each getter answers the same
// object every time. Touched only with the interpreter lock held.
struct ProcessSides {
  ByteStream out;
  ByteStream err;
  Ref out_object;
  Ref err_object;
};

struct ExecProcess {
  std::shared_ptr<const session::ExecRef> ref;
  std::shared_ptr<ProcessSides> sides;
  std::shared_ptr<session::GapList> gaps;
  rt::MadeInProcess made;
};

// Builds the two sides and the gap list and starts the split task over `ref`'s events; the task
// ends at once when the readers of both sides are gone.
ExecProcess start_exec_process(session::ExecRef ref, session::ExecStreamSettings settings, session::GapPolicy policy);

// ExecProcess, ByteStream, OutputGap.
void register_process(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::ExecProcess, "ExecProcess");
ZZ_PY_CLASS(zz::py::ByteStream, "ByteStream");
ZZ_PY_CLASS(zz::py::ByteStreamNext, "ByteStreamNext");
ZZ_PY_CLASS(zz::session::OutputGap, "OutputGap");
