// The keep-awake group: the handle of a running keepalive, its report, and `Session.keep_awake`.
#pragma once

#include <memory>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/session/keepalive.hpp"

namespace zz::py {

// The Python `KeepAwake`: the only owner of the stop sender, so dropping the object stops the task.
struct KeepAwakeHandle {
  std::shared_ptr<session::KeepAwakeControl> control;
  rt::MadeInProcess made;
};

void define_session_keep_awake(ClassDef<SessionHandle>& c);

// KeepAwake, KeepAwakeReport.
void register_keep_awake(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::KeepAwakeHandle, "KeepAwake");
ZZ_PY_CLASS(zz::session::KeepAwakeReport, "KeepAwakeReport");
