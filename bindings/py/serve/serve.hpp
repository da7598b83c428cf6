#pragma once

#include <memory>

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "bindings/py/session/session.hpp"
#include "components/core/prelude/serve.hpp"
#include "components/core/prelude/tunnel_identity.hpp"
#include "components/wiring/serve/serve_facades.hpp"

namespace zz::py {

// The Python `Tunnel` and `PortForward`: one reference each to the handle of a running loop, so
// dropping the object (when no stop is in progress) stops the loop and cuts its connections.
struct TunnelObject {
  std::shared_ptr<TunnelHandle> handle;
  rt::MadeInProcess made;
};
struct PortForwardObject {
  std::shared_ptr<PortForwardHandle> handle;
  rt::MadeInProcess made;
};

// `Session.tunnel`, `Session.port_forward` and their twins.
void define_session_serve(ClassDef<SessionHandle>& c);

// The serve group: TunnelIdentity, Tunnel, PortForward, TunnelReport, PortForwardReport,
// ConnectionEnd.
void register_serve(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::TunnelIdentity, "TunnelIdentity");
ZZ_PY_CLASS(zz::py::TunnelObject, "Tunnel");
ZZ_PY_CLASS(zz::py::PortForwardObject, "PortForward");
ZZ_PY_CLASS(zz::serve::TunnelReport, "TunnelReport");
ZZ_PY_CLASS(zz::serve::PortForwardReport, "PortForwardReport");
ZZ_PY_CLASS(zz::serve::ConnectionEnd, "ConnectionEnd");
