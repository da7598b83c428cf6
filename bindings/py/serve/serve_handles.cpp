// `Session.tunnel`, `Session.port_forward` and the handles they answer. A loop runs as a detached
// task of the shared runtime; a handle only signals it and reads the outcome it records once.
#include <optional>
#include <string>

#include "bindings/py/kit/repr.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/serve/serve.hpp"
#include "components/core/prelude/duration.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// Any object; only whether it was given and not None matters.
struct ExcType {};

// The object a method was called on, handed back as itself (a new reference, made where the
// interpreter lock is held). The coroutine object keeps it alive meanwhile.
struct ServeSelfObject {
  // A borrowed pointer; the reference handed to Python is added in ToPy, not here.
  PyObject* object;
};

}  // namespace

template <>
struct FromPy<ExcType> {
  // The argument is ignored; whether an ExcType exists at all is decided by the optional around
  // it.
  static ExcType convert(PyObject*) { return {}; }
};
template <>
struct ToPy<ServeSelfObject> {
  static PyObject* convert(ServeSelfObject s) {
    // Python expects a returned object to carry a reference of its own, so the count is raised
    // before the object goes back as the result.
    Py_INCREF(s.object);
    return s.object;
  }
};

namespace {

// A missing timeout passes through as nullopt. A given number is converted to a TimeSpan, and a
// value the conversion rejects raises its error in the calling Python code.
std::optional<TimeSpan> timeout_or_raise(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  auto span = duration_of_secs_f64(*seconds);
  if (!span) raise_error(std::move(span).error());
  return *span;
}

serve::SocketAddress listen_or_raise(const std::optional<std::string>& bind) {
  // A missing bind is passed on as nullopt, whose default the address helper chooses; a bad
  // address raises at once.
  auto address = listen_address_of(bind ? std::optional<std::string_view>(*bind) : std::nullopt);
  if (!address) raise_error(std::move(address).error());
  return *address;
}

// The session is copied under the live session (for a sandbox-held one, under its lock), which
// is let go before anything is bound: a running loop never holds it.
asio::awaitable<Result<session::DaemonSession>> copy_of(session::DaemonSession s) { co_return s; }

// The handle is moved in, so on_live owns what it reads while the copy is taken.
asio::awaitable<Result<session::DaemonSession>> session_clone(SessionHandle handle) {
  return on_live<session::DaemonSession>(std::move(handle), &copy_of);
}

asio::awaitable<Result<TunnelObject>> start_tunnel_op(SessionHandle handle, TunnelStart start) {
  // The coroutine is made into a local and then awaited. The copy must succeed before the loop
  // starts, and either failure becomes the result's error.
  auto cloning = session_clone(std::move(handle));
  auto clone = co_await std::move(cloning);
  if (!clone) co_return fail(std::move(clone).error());
  // The copy is moved into the loop's start, and the handle it gives becomes the Python Tunnel.
  auto started = start_tunnel(std::move(*clone), std::move(start));
  if (!started) co_return fail(std::move(started).error());
  co_return TunnelObject{std::move(*started), {}};
}

asio::awaitable<Result<TunnelObject>> tunnel_body(const SessionHandle& self, std::uint16_t guest_port,
                                                  std::optional<std::string> bind,
                                                  std::optional<TunnelIdentity> verify_identity,
                                                  std::optional<std::uint32_t> max_connections) {
  // The bind address is resolved here, before the start coroutine is made, so a bad `bind` raises
  // while this function runs.
  TunnelStart start{listen_or_raise(bind), guest_port, std::move(verify_identity), max_connections};
  // The handle is cloned because `self` is only borrowed for this call, and the operation may
  // outlive it.
  return start_tunnel_op(clone_session_handle(self), std::move(start));
}

asio::awaitable<Result<PortForwardObject>> start_forward_op(SessionHandle handle, ForwardStart start) {
  auto cloning = session_clone(std::move(handle));
  auto clone = co_await std::move(cloning);
  if (!clone) co_return fail(std::move(clone).error());
  // Same order as the tunnel start: copy the session, then start the forward on the copy.
  auto started = start_port_forward(std::move(*clone), std::move(start));
  if (!started) co_return fail(std::move(started).error());
  co_return PortForwardObject{std::move(*started), {}};
}

asio::awaitable<Result<PortForwardObject>> port_forward_body(const SessionHandle& self, std::uint16_t guest_port,
                                                             std::optional<std::string> bind,
                                                             std::optional<std::uint32_t> max_connections) {
  // As in tunnel_body, the bind is resolved before the coroutine is made and the handle is cloned.
  ForwardStart start{listen_or_raise(bind), guest_port, max_connections};
  return start_forward_op(clone_session_handle(self), std::move(start));
}

// ---- Tunnel and PortForward ----

template <class Object>
std::string address_of(const Object& self) {
  // Reads the handle's local_address field, formatted as `host:port`.
  return serve::socket_address_text(self.handle->local_address);
}
template <class Object>
bool serve_running_of(const Object& self) {
  return serve::running_flag(*self.handle);
}

template <class Object>
std::string serve_handle_repr(const Object& self, std::string_view name) {
  // Gives, for instance, `Tunnel(local_address=<host:port>, running=<flag>)`, with the name passed
  // in by each class's repr.
  return codec::cat(name, "(local_address=", address_of(self), ", running=", repr_bool_lower(serve_running_of(self)), ")");
}
std::string serve_tunnel_repr(const TunnelObject& self) { return serve_handle_repr(self, "Tunnel"); }
std::string serve_forward_repr(const PortForwardObject& self) { return serve_handle_repr(self, "PortForward"); }

template <class Object>
auto serve_stop_body(Object self, std::optional<double> timeout) {
  // The timeout is converted first, so a bad one raises without stopping the loop; the handle is a
  // by-value copy moved into stop_serving.
  auto limit = timeout_or_raise(timeout);
  return serve::stop_serving(std::move(self.handle), limit);
}

// Answers `self` itself, so `with x as t` binds t to the same object.
Ref serve_enter_body(PyObject* self) { return Ref::borrow(self); }

// Wraps the pointer; ToPy adds the reference when the awaited result is handed to Python.
asio::awaitable<Result<ServeSelfObject>> serve_aenter_body(PyObject* self) { co_return ServeSelfObject{self}; }

template <class Report>
asio::awaitable<Result<bool>> serve_stopped_for_exit(std::shared_ptr<serve::ServeHandle<Report>> handle, bool in_flight) {
  // No timeout, so leaving the block waits for every open connection to end.
  auto stopping = serve::stop_serving(std::move(handle), std::nullopt);
  Result<Report> outcome = co_await std::move(stopping);
  // An error stopping the loop never masks the exception already leaving the block.
  if (!outcome && !in_flight) co_return fail(std::move(outcome).error());
  // Always false, so Python never swallows an exception raised in the block; the report itself is
  // dropped.
  co_return false;
}

template <class Object>
auto serve_exit_body(Object self, std::optional<ExcType> exc_type, std::optional<ExcType>, std::optional<ExcType>) {
  return serve_stopped_for_exit(std::move(self.handle), exc_type.has_value());
}

template <class Object>
ZZ_DEFINITION void define_handle_members(ClassDef<Object>& c, const char* running_doc, const char* exit_doc, const char* aenter_doc) {
  c.template getter<&address_of<Object>>("local_address",
                                "The local address to connect to, `host:port`, with the port the OS picked.");
  c.template getter<&serve_running_of<Object>>("running", running_doc);
  // One body gives both `stop` and its awaitable twin, each converting the timeout the same way.
  c.template method_and_twin<&serve_stop_body<Object>, OnCancel::Abort>(
      "stop($self, timeout=None)\n--\n\n"
      "Stops accepting, waits for the connections still open to end, and returns the report.\n"
      "\n"
      "With `timeout`, connections still open after that many seconds are cut and listed as\n"
      "`\"failed\"`; without it, a client that keeps its connection open keeps this waiting.\n"
      "Callable again, with the same report.");
  c.template method<&serve_enter_body>("__enter__($self)\n--\n\n");
  c.template method<&serve_exit_body<Object>>(exit_doc);
  // The async enter and exit reuse the sync bodies as awaitables, so `async with` stops the loop
  // exactly as `with` does.
  c.template awaitable<&serve_aenter_body, OnCancel::Abort>(aenter_doc);
  c.template awaitable<&serve_exit_body<Object>, OnCancel::Abort>(
      "__aexit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n`__exit__`, awaited.");
}

ZZ_DEFINITION void define_tunnel(ClassDef<TunnelObject>& c) {
  c.doc("A running tunnel. Use as a context manager, or call `stop()`.\n"
        "\n"
        "Keep a reference: dropping this object stops the tunnel and cuts its open connections.");
  define_handle_members(c, "Whether the tunnel is still serving.",
                        "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
                        "Stops the tunnel, waiting for its open connections. An error stopping it doesn't mask\n"
                        "an exception already in flight.",
                        "__aenter__($self)\n--\n\n`async with session.tunnel(...) as t:`.");
  c.repr<&serve_tunnel_repr>();
}

ZZ_DEFINITION void define_forward(ClassDef<PortForwardObject>& c) {
  c.doc("A running port-forward. Use as a context manager, or call `stop()`.\n"
        "\n"
        "Keep a reference: dropping this object stops the forward and cuts its open connections.");
  define_handle_members(c, "Whether the forward is still serving.",
                        "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
                        "Stops the forward, waiting for its open connections. An error stopping it doesn't mask\n"
                        "an exception already in flight.",
                        "__aenter__($self)\n--\n\n`async with session.port_forward(...) as t:`.");
  c.repr<&serve_forward_repr>();
}

}  // namespace

// Kept apart from the signature line so define_session_serve can prefix that line at run time.
constexpr const char* kTunnelDoc =
    "Serves a local TCP port as a tunnel to `guest_port` in the VM, on a background task,\n"
    "and returns its handle at once: `kestrun tunnel`'s loop.\n"
    "\n"
    "Each local connection gets a WebSocket of its own through the endpoint proxy, and a\n"
    "connection the daemon refuses is listed in the report while the tunnel keeps serving.\n"
    "`bind` is a `host:port` to listen on, loopback on a port the OS picks by default, and\n"
    "the handle's `local_address` says which. `max_connections` stops accepting after that\n"
    "many. With `verify_identity` (a `TunnelIdentity`, such as `Sandbox.tunnel_identity`),\n"
    "each connection first proves the far end is the daemon of the VM that identity was\n"
    "launched with, and a connection that can't is refused.\n"
    "\n"
    "The tunnel carries this session's credentials to whoever connects, so bind beyond\n"
    "loopback only on a network you trust. Dropping the handle stops the tunnel.";

ZZ_DEFINITION void define_session_serve(ClassDef<SessionHandle>& c) {
  // Static, so the string behind c_str() lives as long as the program and the pointer handed to
  // the method stays valid.
  static const std::string tunnel_doc =
      std::string("tunnel($self, guest_port, *, bind=None, verify_identity=None, max_connections=None)\n--\n\n") +
      kTunnelDoc;
  c.method<&tunnel_body>(tunnel_doc.c_str());
  // The same body as `tunnel`; only how it is called differs.
  c.awaitable<&tunnel_body, OnCancel::Abort>(
      "tunnel_async($self, guest_port, *, bind=None, verify_identity=None, max_connections=None)\n--\n\n"
      "The awaitable twin of `tunnel`: binds the listener on the shared runtime and answers\n"
      "the same handle, whose loop runs there either way.");
  c.method<&port_forward_body>(
      "port_forward($self, guest_port, *, bind=None, max_connections=None)\n"
      "--\n"
      "\n"
      "Serves a local port as an HTTP and WebSocket forward to `guest_port` in the VM, on a\n"
      "background task, and returns its handle at once: `kestrun port-forward`'s loop.\n"
      "\n"
      "Connections are served at once rather than one after another, so a slow request\n"
      "doesn't hold the next. A request the endpoint proxy refuses is listed in the report\n"
      "with its status while the forward keeps serving. `bind` and `max_connections` are\n"
      "`tunnel`'s. Dropping the handle stops the forward.");
  c.awaitable<&port_forward_body, OnCancel::Abort>(
      "port_forward_async($self, guest_port, *, bind=None, max_connections=None)\n--\n\n"
      "The awaitable twin of `port_forward`, for `tunnel_async`'s reason.");
}

// Each type is built on request from its define function.
PyTypeObject* PyClass<TunnelObject>::make_type() { return class_type<TunnelObject>(define_tunnel); }
PyTypeObject* PyClass<PortForwardObject>::make_type() { return class_type<PortForwardObject>(define_forward); }

}  // namespace zz::py
