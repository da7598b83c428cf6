#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/sandbox/sandbox.hpp"
#include "components/app/session/daemon_session.hpp"
#include "components/app/session/health.hpp"
#include "components/app/session/procs.hpp"

namespace zz::py {

// What a Python `Session` holds: a daemon session it owns (a copy shares the session's transport,
// token cache and clock), or the shared cell of the sandbox whose session it stands for.
struct SessionHandle {
  std::variant<session::DaemonSession, std::shared_ptr<sandbox::SharedSandbox>> held;
  rt::MadeInProcess made;
};

// The session an operation works on, kept until the operation ends: for a sandbox-held session,
// the sandbox's cell with its lock held.
struct LiveSession {
  std::variant<session::DaemonSession, std::shared_ptr<sandbox::SharedSandbox>> held;
  std::optional<rt::AsyncMutex::Guard> guard;  // released before the cell it locks
};

// A copy of the holder for one operation; never fails, never waits.
inline SessionHandle clone_session_handle(const SessionHandle& handle) { return handle; }
// Resolves the holder at the moment the operation runs (waits for a sandbox's lock).
boost::asio::awaitable<Result<LiveSession>> live_session(SessionHandle handle);
// The daemon session of a live session; a sandbox that holds none gives its no-session refusal.
Result<session::DaemonSession> held_session(const LiveSession& live);

// The daemon session as it is now, for a getter or a handle built from a synchronous call: a
// sandbox-held one is read under the sandbox's lock. Raises the no-session refusal.
session::DaemonSession session_now(const SessionHandle& handle);
// The clock exec ids are drawn from; never waits.
std::shared_ptr<Clock> session_clock(const SessionHandle& handle);

// Runs `op` on the held daemon session of the live session `handle` resolves to; the live session
// (for a sandbox-held one, with the sandbox's lock) is kept until `op` ends.
template <class T, class Op>
boost::asio::awaitable<Result<T>> on_live(SessionHandle handle, Op op) {
  auto resolving = live_session(std::move(handle));
  Result<LiveSession> live = co_await std::move(resolving);
  if (!live) co_return fail(std::move(live).error());
  Result<session::DaemonSession> held = held_session(*live);
  if (!held) co_return fail(std::move(held).error());
  auto running = op(std::move(*held));
  co_return co_await std::move(running);
}

// The session group: HandlerOutcome, Health, HookObservation, IdentityStep, ProcGroup, Session,
// then session_constants.
void register_session(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::SessionHandle, "Session");
ZZ_PY_CLASS(zz::session::Health, "Health");
ZZ_PY_CLASS(zz::session::HookObservation, "HookObservation");
ZZ_PY_CLASS(zz::session::HandlerOutcome, "HandlerOutcome");
ZZ_PY_CLASS(zz::session::IdentityStep, "IdentityStep");
ZZ_PY_CLASS(zz::session::ProcGroup, "ProcGroup");
