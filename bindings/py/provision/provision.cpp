// `provision_ridivo` and its report: blocking forms run on the calling thread with the interpreter
// lock released (no shared runtime involved) and answer Ctrl-C; the twins run the same work on the
// blocking pool and, once started, finish it even when the awaiting task is cancelled.
#include "bindings/py/provision/provision.hpp"

#include <optional>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/exit_gate.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/runtime.hpp"
#include "components/wiring/provision/provision_facade.hpp"
#include "platform/json/utf8.hpp"
#include "platform/runtime/spawn_blocking.hpp"

namespace zz::py {

namespace {

// Marks storage lent by a Python bytes object (see `python_bytes`).
constexpr char kPythonBytes = 0;

// A new reference to the bytes object that lent `b` its storage, else a copy as a new bytes object.
PyObject* bytes_object(const Bytes& b) {
  if (void* owner = b.owner_if(&kPythonBytes)) {
    Py_INCREF(static_cast<PyObject*>(owner));
    return static_cast<PyObject*>(owner);
  }
  return PyBytes_FromStringAndSize(b.view().data(), static_cast<Py_ssize_t>(b.size()));
}

// Set on a Python thread while it provisions with the interpreter lock released.
thread_local bool t_lock_released = false;

// Runs `f` holding the interpreter lock from a thread that released it (through the module's exit
// gate, so that a thread coming back during finalization waits there instead of being ended).
template <class F>
void with_lock_retaken(F&& f) {
  PyThreadState* state = PyGILState_GetThisThreadState();
  reenter_interpreter(state);
  f();
  PyEval_SaveThread();
}

// Storage from a new bytes object, so that a cache hit reaches Python without a copy. Called on
// the provisioning Python thread with the interpreter lock released; nothing else writes the
// object before it is handed to Python.
Bytes python_bytes(std::size_t size) {
  PyObject* object = nullptr;
  with_lock_retaken([&] {
    object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!object) PyErr_Clear();
  });
  if (!object) return {};
  auto* data = reinterpret_cast<unsigned char*>(PyBytes_AsString(object));
  // Dropped on the provisioning thread: during the call (lock released) or once its answer has
  // become Python values, or by the object that holds the answer (lock held either way).
  std::shared_ptr<void> owner(object, [](void* o) {
    if (t_lock_released) {
      with_lock_retaken([o] { release_reference(static_cast<PyObject*>(o)); });
    } else {
      release_reference(static_cast<PyObject*>(o));
    }
  });
  return Bytes::lent(std::move(owner), &kPythonBytes, data, size);
}

}  // namespace

// The daemon's bytes alone, as the plain functions answer them.
struct DaemonBytes {
  Bytes data;
};

template <>
struct ToPy<DaemonBytes> {
  static PyObject* convert(const DaemonBytes& b) { return bytes_object(b.data); }
};

namespace {

using provision::ProvisionArgs;
using provision::ProvisionedRidivo;
using Path = std::optional<std::filesystem::path>;

ProvisionArgs args_of(std::optional<std::string> version, Path state_dir, Path binary) {
  return {std::move(version), std::move(state_dir), std::move(binary), {}};
}

Result<DaemonBytes> bytes_only(Result<ProvisionedRidivo> got) {
  if (!got) return fail(std::move(got).error());
  return DaemonBytes{std::move(got->data)};
}

// On the main thread a signal handler that raises (Ctrl-C) stops the call as it stops any blocking
// call: the download under way is dropped (nothing reaches the cache before a download is whole and
// proven), and the call raises what the handler raised.
Result<ProvisionedRidivo> on_this_thread(ProvisionArgs args) {
  args.allocate = python_bytes;
  RaisedBySignal raised;  // declared first: its references are let go with the lock held
  const bool interruptible = on_signal_thread();
  bool stopped = false;
  std::optional<Result<ProvisionedRidivo>> got;
  {
    GilReleased released;
    struct Released {
      Released() { t_lock_released = true; }
      ~Released() { t_lock_released = false; }
    } marked;
    // Once a handler raised, every later download stops before it starts.
    auto handler_raised = [&, state = released.state()] {
      return stopped || (stopped = signal_handler_raised(state, raised));
    };
    const rt::Interruption interruption{kSignalCheckPeriod, handler_raised};
    got.emplace(provision_ridivo_quietly(std::move(args), interruptible ? &interruption : nullptr));
  }
  if (!stopped) return std::move(*got);
  raised.restore("");
  throw PythonError{};
}

boost::asio::awaitable<Result<ProvisionedRidivo>> on_blocking_pool(ProvisionArgs args) {
  return rt::spawn_blocking<Result<ProvisionedRidivo>>(
      [args = std::move(args)]() mutable { return provision_ridivo_quietly(std::move(args)); });
}

Result<DaemonBytes> provision_ridivo(std::optional<std::string> version, Path state_dir, Path binary) {
  return bytes_only(on_this_thread(args_of(std::move(version), std::move(state_dir), std::move(binary))));
}

Result<ProvisionedRidivo> provision_ridivo_report(std::optional<std::string> version, Path state_dir, Path binary) {
  return on_this_thread(args_of(std::move(version), std::move(state_dir), std::move(binary)));
}

boost::asio::awaitable<Result<DaemonBytes>> provision_ridivo_async(std::optional<std::string> version, Path state_dir,
                                                                   Path binary) {
  auto got = co_await on_blocking_pool(args_of(std::move(version), std::move(state_dir), std::move(binary)));
  co_return bytes_only(std::move(got));
}

boost::asio::awaitable<Result<ProvisionedRidivo>> provision_ridivo_report_async(std::optional<std::string> version,
                                                                                Path state_dir, Path binary) {
  return on_blocking_pool(args_of(std::move(version), std::move(state_dir), std::move(binary)));
}

Ref data_of(const ProvisionedRidivo& p) { return Ref::check(bytes_object(p.data)); }
// The path's display form: bytes that are not UTF-8 are replaced.
std::string path_of(const ProvisionedRidivo& p) { return json::utf8_lossy_prefix(p.path, p.path.size()); }
const char* source_of(const ProvisionedRidivo& p) { return provision::source_text(p.source); }
std::optional<std::string> supplied_by_of(const ProvisionedRidivo& p) {
  if (p.source != provision::RidivoSource::CallerSupplied) return std::nullopt;
  return provision::supplied_by_text(p.supplied_by());
}
std::optional<std::string> verification_of(const ProvisionedRidivo& p) {
  if (p.source == provision::RidivoSource::CallerSupplied) return std::nullopt;
  return provision::verification_text(p.verification());
}
std::string_view version_of(const ProvisionedRidivo& p) { return p.version; }
std::string_view sha256_of(const ProvisionedRidivo& p) { return p.sha256; }

std::string provisioned_repr(const ProvisionedRidivo& p) {
  const auto verification = verification_of(p);
  return codec::cat("ProvisionedRidivo(source=", repr_text(source_of(p)), ", version=", repr_text(p.version),
                    ", verification=", verification ? repr_text(*verification) : std::string("None"),
                    ", path=", repr_text(p.path), ", size=", static_cast<std::uint64_t>(p.data.size()), ")");
}

ZZ_DEFINITION void define(ClassDef<ProvisionedRidivo>& c) {
  c.doc("A provisioned `ridivo` binary and how it got here: `provision_ridivo_report()`'s answer.");
  c.getter<&data_of>("data", "The binary itself, an aarch64 ELF: the bytes to write into an image build context.");
  c.getter<&path_of>("path", "Where the binary is on disk: the cache entry, or the caller's own path.");
  c.getter<&source_of>("source", "`\"caller-supplied\"`, `\"cache\"` or `\"fetched\"`.");
  c.getter<&supplied_by_of>("supplied_by",
                            "`\"argument\"` (the `binary` parameter) or `\"env\"` (`$KESTRUN_RIDIVO`) for a "
                            "caller-supplied binary; otherwise `None`.");
  c.getter<&verification_of>("verification",
                             "`\"attestation\"` or `\"checksum\"` when the source is cache or fetched: how the bytes "
                             "were proven when fetched, or when the cache entry was installed; `None` for a "
                             "caller-supplied binary.");
  c.getter<&version_of>("version", "The release version the binary was provisioned for, without a leading `v`.");
  c.getter<&sha256_of>("sha256", "The lowercase hex SHA-256 of `data`.");
  c.repr<&provisioned_repr>();
}

}  // namespace

PyTypeObject* PyClass<ProvisionedRidivo>::make_type() { return class_type<ProvisionedRidivo>(define); }

ZZ_DEFINITION void register_provision(Registrar& r) {
  r.add_class<ProvisionedRidivo>();
  r.add_function(function_def<&provision_ridivo>(
      "provision_ridivo(version=None, state_dir=None, binary=None)\n--\n\n"
      "The `ridivo` daemon binary for `version` (default: this client's own), as bytes.\n"
      "\n"
      "Answered from `binary` or `$KESTRUN_RIDIVO` when either names a file, else from the version's\n"
      "cache entry under `state_dir` (default: the command-line tool's state directory, so both share\n"
      "one cache), else from the GitHub release asset, verified in-process against the release\n"
      "workflow's Sigstore attestation or, only when GitHub cannot be reached for one, against the\n"
      "release's `SHA256SUMS`. A fetch that cannot be verified raises `PreconditionError`, and so does\n"
      "any binary that is not an aarch64 ELF. Neither `gh` nor `curl` is needed.\n"
      "\n"
      "Blocking: a fetch downloads a few MiB and can take seconds."));
  r.add_function(awaitable_function_def<&provision_ridivo_async, OnCancel::Detach>(
      "provision_ridivo_async(version=None, state_dir=None, binary=None)\n--\n\n"
      "The awaitable twin of `provision_ridivo`."));
  r.add_function(function_def<&provision_ridivo_report>(
      "provision_ridivo_report(version=None, state_dir=None, binary=None)\n--\n\n"
      "`provision_ridivo`, answering with the bytes and how they got here: the source, the\n"
      "verification, the path, the version, and the digest."));
  r.add_function(awaitable_function_def<&provision_ridivo_report_async, OnCancel::Detach>(
      "provision_ridivo_report_async(version=None, state_dir=None, binary=None)\n--\n\n"
      "The awaitable twin of `provision_ridivo_report`."));
}

}  // namespace zz::py
