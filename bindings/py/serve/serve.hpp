#pragma once

#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/core/prelude/tunnel_identity.hpp"

namespace zz::py {

// The serve group: TunnelIdentity (the tunnels and forwards come with the serving code).
void register_serve(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::TunnelIdentity, "TunnelIdentity");
