// The Python `Session`: one running ZizorIR's daemon, reached directly or through the endpoint
// proxy. Every method resolves its live session when it runs, works on a copy of the holder, and
// has an `_async` twin that is aborted when cancelled.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/exec/exec.hpp"
#include "bindings/py/files/files.hpp"
#include "bindings/py/keepalive/keep_awake.hpp"
#include "bindings/py/kit/dict.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "bindings/py/serve/serve.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/session/proxy_tokens.hpp"
#include "components/core/prelude/duration.hpp"
#include "components/wiring/session/session_facades.hpp"

namespace zz::py {

namespace asio = boost::asio;

// An owned session passes straight through with no guard; a sandbox-held one waits on the
// sandbox's async lock and returns the cell with the guard, so the sandbox cannot swap or drop its
// session while the operation that receives this LiveSession runs.
asio::awaitable<Result<LiveSession>> live_session(SessionHandle handle) {
  auto* cell = std::get_if<std::shared_ptr<sandbox::SharedSandbox>>(&handle.held);
  if (!cell) co_return LiveSession{std::move(handle.held), std::nullopt};
  // The shared_ptr is copied out before the co_await, so the cell stays alive across the
  // suspension whatever happens to other holders meanwhile.
  std::shared_ptr<sandbox::SharedSandbox> held = *cell;
  rt::AsyncMutex::Guard guard = co_await held->lock.lock();
  co_return LiveSession{std::move(held), std::move(guard)};
}

// Takes a LiveSession rather than a SessionHandle because for a sandbox-held session the lock must
// already be held through its guard; the returned copy shares the session's transport, token cache
// and clock.
Result<session::DaemonSession> held_session(const LiveSession& live) {
  if (auto* owned = std::get_if<session::DaemonSession>(&live.held)) return *owned;
  // no_session_error yields either a pointer to the sandbox's session or its refusal; ZZ_ASSIGN
  // returns the refusal early, as happens after the sandbox was terminated or detached.
  ZZ_ASSIGN(session::DaemonSession * held, sandbox::no_session_error(std::get<1>(live.held)->sandbox));
  return *held;
}

namespace {

// The daemon session as it is now (a sandbox-held one read under the sandbox's lock), or the
// sandbox's refusal when it holds none any more (terminated or detached).
Result<session::DaemonSession> session_or_refusal(const SessionHandle& handle) {
  if (auto* owned = std::get_if<session::DaemonSession>(&handle.held)) return *owned;
  sandbox::SharedSandbox& cell = *std::get<1>(handle.held);
  // Blocks the calling thread on the lock, unlike live_session; the guard lives until return, so
  // the copy on the next lines is taken while still locked.
  auto guard = lock_sandbox_blocking(cell);
  ZZ_ASSIGN(session::DaemonSession * held, sandbox::no_session_error(cell.sandbox));
  return *held;
}

}  // namespace

// Turns a refusal into a raised Python error through raise_error, so getters need no Result
// handling of their own.
session::DaemonSession session_now(const SessionHandle& handle) {
  auto now = session_or_refusal(handle);
  if (!now) raise_error(std::move(now).error());
  return std::move(*now);
}

// Neither branch takes the sandbox lock, so a caller needing an exec id clock never waits behind a
// running operation.
std::shared_ptr<Clock> session_clock(const SessionHandle& handle) {
  if (auto* owned = std::get_if<session::DaemonSession>(&handle.held)) return owned->clock();
  // The client is fixed when the cell is made, so it is read without the lock.
  return std::get<1>(handle.held)->sandbox.client->clock;
}

namespace {

// Shared by wait_until_ready's default and the `defaultReadyTimeoutSeconds` constant, so the
// advertised default and the applied one come from one value.
constexpr double kDefaultReadyTimeoutSeconds = 120.0;

// ---- construction ----

Result<SessionHandle> direct(std::string endpoint, std::string agent_token) {
  // Builds synchronously with the system adapters; a build error returns as a failed Result rather
  // than raising here, and the handle's `made` field is left value-initialized.
  session::SessionBuilder builder(std::move(endpoint), std::move(agent_token));
  auto built = build_session_with_system_adapters(builder);
  if (!built) return fail(std::move(built).error());
  return SessionHandle{std::move(*built), {}};
}

// Every argument is taken by value so it stays alive across the co_await on attach_session; the
// result is an owned session, never a sandbox cell.
asio::awaitable<Result<SessionHandle>> attach_op(std::string zizorir_id, std::string endpoint, std::string agent_token,
                                                 Region region, std::optional<std::uint16_t> port,
                                                 std::optional<TimeSpan> request_timeout) {
  auto attaching = attach_session(std::move(zizorir_id), std::move(endpoint), std::move(agent_token), std::move(region),
                                  port, request_timeout);
  Result<session::DaemonSession> attached = co_await std::move(attaching);
  if (!attached) co_return fail(std::move(attached).error());
  co_return SessionHandle{std::move(*attached), {}};
}

// The timeout is a duration before anything else runs: a bad one builds no control-plane client.
asio::awaitable<Result<SessionHandle>> attach(Region region, std::string zizorir_id, std::string endpoint,
                                              std::string agent_token, std::optional<std::uint16_t> port,
                                              std::optional<double> request_timeout) {
  // attach is an ordinary function that returns attach_op's awaitable, so a bad timeout raises at
  // call time, before anything is awaited, for both `attach` and `attach_async`, which are
  // registered on this same function.
  std::optional<TimeSpan> timeout;
  if (request_timeout) {
    auto converted = duration_of_secs_f64(*request_timeout);
    if (!converted) raise_error(std::move(converted).error());
    timeout = *converted;
  }
  return attach_op(std::move(zizorir_id), std::move(endpoint), std::move(agent_token), std::move(region), port, timeout);
}

// ---- getters ----

std::string agent_token_of(const SessionHandle& self) { return session_now(self).agent_token(); }
std::string endpoint_of(const SessionHandle& self) { return session_now(self).endpoint(); }
std::uint16_t port_of(const SessionHandle& self) { return session_now(self).port(); }
std::string_view egress_of(const SessionHandle& self) {
  return session::egress_posture_name(session_now(self).egress_posture());
}
// The optional passes through, so a session that mints no tokens reads as None rather than zero.
std::optional<std::uint64_t> mint_count_of(const SessionHandle& self) { return session_now(self).proxy_mint_count(); }
// A repr never raises: a session whose sandbox let it go shows that instead of its endpoint.
std::string session_repr(const SessionHandle& self) {
  // Uses session_or_refusal rather than session_now so a refusal becomes fixed text instead of an
  // exception; the agent token is never part of this string.
  const Result<session::DaemonSession> now = session_or_refusal(self);
  if (!now) return "Session(<no live session: the sandbox was terminated>)";
  return codec::cat("Session(endpoint=", repr_text(now->endpoint()), ", port=", static_cast<unsigned>(now->port()), ")");
}

// ---- operations ----

asio::awaitable<Result<session::Health>> health_body(const SessionHandle& self) {
  // The body clones the handle so the awaitable owns its copy instead of referring to self;
  // on_live then keeps a sandbox's lock for the whole request.
  return on_live<session::Health>(clone_session_handle(self), &session::get_health);
}

// timeout is captured by value and the session is passed by value, so nothing in the awaitable
// points at the caller's frame; for a sandbox-held session the lock stays held through the entire
// polling wait, up to timeout.
asio::awaitable<Result<session::Health>> wait_ready_op(SessionHandle handle, TimeSpan timeout) {
  auto waiting = on_live<session::Health>(std::move(handle), [timeout](session::DaemonSession s) {
    return session::wait_until_bootstrapped(std::move(s), timeout);
  });
  co_return co_await std::move(waiting);
}

asio::awaitable<Result<session::Health>> wait_until_ready_body(const SessionHandle& self, Defaulted<double> timeout) {
  // A missing timeout becomes 120.0 seconds; the conversion runs, and may raise, before the handle
  // is cloned or any request starts.
  auto converted = duration_of_secs_f64(timeout.value_or(kDefaultReadyTimeoutSeconds));
  if (!converted) raise_error(std::move(converted).error());
  return wait_ready_op(clone_session_handle(self), *converted);
}

asio::awaitable<Result<std::vector<session::ProcGroup>>> procs_body(const SessionHandle& self) {
  return on_live<std::vector<session::ProcGroup>>(clone_session_handle(self), &session::list_procs);
}

// The session layer returns a std::map; after the await it is copied into a TextMap, and a failure
// is forwarded unchanged instead of becoming an empty map.
asio::awaitable<Result<TextMap>> connect_headers_op(SessionHandle handle, std::uint16_t port) {
  auto getting = on_live<std::map<std::string, std::string>>(std::move(handle), [port](session::DaemonSession s) {
    return session::proxy_connect_headers(std::move(s), port);
  });
  auto headers = co_await std::move(getting);
  if (!headers) co_return fail(std::move(headers).error());
  co_return TextMap(headers->begin(), headers->end());
}

asio::awaitable<Result<TextMap>> connect_headers_body(const SessionHandle& self, std::uint16_t port) {
  return connect_headers_op(clone_session_handle(self), port);
}

// The optional is returned as is, so a direct session's empty optional reaches Python as None,
// distinct from an empty list.
asio::awaitable<Result<std::optional<std::vector<std::string>>>> connect_subprotocols_body(const SessionHandle& self,
                                                                                           std::uint16_t port) {
  return on_live<std::optional<std::vector<std::string>>>(clone_session_handle(self), [port](session::DaemonSession s) {
    return session::proxy_connect_subprotocols(std::move(s), port);
  });
}

// method_and_twin registers each body twice, as a plain method and an `_async` twin that is
// aborted when its awaiting task is cancelled.
ZZ_DEFINITION void define(ClassDef<SessionHandle>& c) {
  c.doc("One running ZizorIR's control API, with the proxy auth handled for you.");
  c.static_method<&direct>(
      "direct(endpoint, agent_token)\n"
      "--\n"
      "\n"
      "A session against a daemon reached **directly**, with no proxy headers.\n"
      "\n"
      "The shape for a local binary, a test server, or a VM reached over a tunnel. No\n"
      "constructor takes a proxy token: minting happens inside every request, so a token\n"
      "handed in by a caller would expire.");
  c.static_method<&attach>(
      "attach(region, zizorir_id, endpoint, agent_token, *, port=None, request_timeout=None)\n"
      "--\n"
      "\n"
      "Reattach using a private control record, without bootstrapping again.\n"
      "\n"
      "AWS credentials mint fresh proxy tokens. The session owns its transport and shares no\n"
      "sandbox lock, so a supervisor attaches separately for keep-alives, with a short\n"
      "`request_timeout`. Never publish or log `agent_token`.");
  c.static_awaitable<&attach, OnCancel::Abort>(
      "attach_async(region, zizorir_id, endpoint, agent_token, *, port=None, request_timeout=None)\n"
      "--\n"
      "\n"
      "The awaitable twin of `Session.attach`.");
  c.getter<&agent_token_of>("agent_token",
      "The guest bearer credential. Store only in a private encrypted control record.\n"
      "\n"
      "It is never included in repr or ordinary status output.");
  c.getter<&endpoint_of>("endpoint", "The endpoint this session addresses.");
  c.getter<&port_of>("port", "The port the proxy token is scoped to.");
  c.getter<&egress_of>("egress_posture",
      "The launch's egress posture: `\"open\"`, `\"unsealed\"`, `\"best-effort\"`, or `\"sealed\"`.\n"
      "\n"
      "A session that does not hold its launch options (`Session.direct`, `Session.attach`,\n"
      "an adopted sandbox) reports `\"unsealed\"`. Advertise network isolation only for\n"
      "`\"sealed\"`.");
  c.getter<&mint_count_of>("proxy_mint_count",
      "How many proxy tokens this session has minted, or `None` for a direct session.\n"
      "\n"
      "The only observable that tells a client that re-minted after a resume from one that\n"
      "kept a stale token; the token itself is never exposed.");
  c.method_and_twin<&connect_headers_body, OnCancel::Abort>(
      "connect_headers($self, port)\n"
      "--\n"
      "\n"
      "Both proxy headers for `port`, so a caller can open its **own** connection.\n"
      "\n"
      "Pair the dict with `endpoint` when something outside this client opens a socket to a\n"
      "port on this VM. It is minted through the session's existing token cache, and it is\n"
      "**empty for a direct session**: the true answer rather than a missing one, since a\n"
      "daemon reached directly takes no proxy headers. The auth value is a bearer credential\n"
      "and this method returns it.",
      "The awaitable twin of `connect_headers`.");
  c.method_and_twin<&connect_subprotocols_body, OnCancel::Abort>(
      "connect_subprotocols($self, port)\n"
      "--\n"
      "\n"
      "The three WebSocket subprotocols for `port`, in the order a handshake offers them.\n"
      "\n"
      "`None` for a direct session, not an empty list: the subprotocol form exists only for a\n"
      "request through the endpoint proxy, and a list carrying the base value with no token\n"
      "would open a handshake refused for a reason naming neither the token nor the port.\n"
      "The middle string carries the credential.",
      "The awaitable twin of `connect_subprotocols`.");
  c.method_and_twin<&health_body, OnCancel::Abort>(
      "health($self)\n"
      "--\n"
      "\n"
      "Unauthenticated liveness.",
      "The awaitable twin of `health`.");
  c.method_and_twin<&wait_until_ready_body, OnCancel::Abort>(
      "wait_until_ready($self, timeout=...)\n"
      "--\n"
      "\n"
      "Polls health until the daemon reports bootstrapped.\n"
      "\n"
      "Connection errors on the way are expected rather than exceptional: a VM that has\n"
      "just reached RUNNING commonly refuses a connection or two before the proxy path is\n"
      "wired up. A *fatal* error ends the wait at once, because retrying a 401 until the\n"
      "deadline is the mistake the retryable split exists to prevent.",
      "The awaitable twin of `wait_until_ready`.");
  c.method_and_twin<&procs_body, OnCancel::Abort>(
      "procs($self)\n"
      "--\n"
      "\n"
      "Process accounting: every registered exec with its group's live pids.\n"
      "\n"
      "The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`\n"
      "with `child_exited` and a non-empty `pids` is a command that finished while\n"
      "something it backgrounded did not; pass its `exec_id` to `kill`.",
      "The awaitable twin of `procs`.");
  // The exec, files, keep-awake and serve groups add their methods onto this same ClassDef, so
  // they share SessionHandle and must come before the repr is set.
  define_session_exec(c);
  define_session_files(c);
  define_session_keep_awake(c);
  define_session_serve(c);
  c.repr<&session_repr>();
}

// Builds a fresh dict on every call; port, header names, refresh interval and ready timeout come
// from shared constants, while the other numbers are literals written here.
Ref session_constants() {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "defaultAgentPort", Ref::steal(to_py(session::kDefaultDaemonPort)));
  set_item(dict.get(), "proxyAuthHeader", Ref::steal(to_py(kProxyAuthHeader)));
  set_item(dict.get(), "proxyPortHeader", Ref::steal(to_py(kProxyPortHeader)));
  set_item(dict.get(), "maxTokenLifetimeSeconds", Ref::steal(to_py(std::uint32_t{3600})));
  set_item(dict.get(), "defaultRefreshAfterSeconds", Ref::steal(to_py(session::kTokenRefreshAfter.secs)));
  set_item(dict.get(), "defaultExecWaitSeconds", Ref::steal(to_py(300.0)));
  set_item(dict.get(), "defaultReadyTimeoutSeconds", Ref::steal(to_py(kDefaultReadyTimeoutSeconds)));
  set_item(dict.get(), "defaultRunningTimeoutSeconds", Ref::steal(to_py(300.0)));
  set_item(dict.get(), "defaultLifecycleTimeoutSeconds", Ref::steal(to_py(300.0)));
  set_item(dict.get(), "lifecyclePollIntervalSeconds", Ref::steal(to_py(5.0)));
  // Phase and stream names are lists in a fixed order, for callers comparing against the wire
  // values.
  set_item(dict.get(), "phases", Ref::steal(to_py(std::vector<std::string>{"running", "exited", "acked"})));
  set_item(dict.get(), "streamKinds", Ref::steal(to_py(std::vector<std::string>{"stdout", "stderr"})));
  return dict;
}

}  // namespace

PyTypeObject* PyClass<SessionHandle>::make_type() { return class_type<SessionHandle>(define); }

// Registers the record types before SessionHandle, in the order session.hpp lists, then the
// constants function.
ZZ_DEFINITION void register_session(Registrar& r) {
  r.add_class<session::HandlerOutcome>();
  r.add_class<session::Health>();
  r.add_class<session::HookObservation>();
  r.add_class<session::IdentityStep>();
  r.add_class<session::ProcGroup>();
  r.add_class<SessionHandle>();
  r.add_function(function_def<&session_constants>(
      "session_constants()\n--\n\n"
      "The daemon's protocol constants, for a caller asserting against the wire contract."));
}

}  // namespace zz::py
