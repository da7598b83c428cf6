// The Python `NameRegistry`: one owner-only JSON file per name under `<state_dir>/names/`, shared
// with the command-line tool. Every method reads or writes the files afresh on the caller's thread,
// so two registries over one directory see each other's writes at once.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/repr.hpp"
#include "bindings/py/names/names.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/names/import.hpp"
#include "components/wiring/names/name_registry.hpp"

namespace zz::py {
namespace {

// A missing `state_dir` passes nullopt and leaves the default directory to the store; no error
// path here, since an unresolved store still gives a handle.
NameRegistryHandle make_name_registry(std::optional<std::filesystem::path> state_dir) {
  return NameRegistryHandle{open_name_store(std::move(state_dir))};
}

std::string directory_of(const NameRegistryHandle& self) { return self.store->directory(); }

// Reads the file afresh each call; an absent name comes back as an empty optional, which is None
// in Python.
Result<std::optional<NameRecord>> get(NameRegistryHandle self, std::string name) { return self.store->read(name); }
Status put(NameRegistryHandle self, NameRecord record) { return self.store->create(record); }
// The record is built first, so a failure to read the sandbox writes no file.
Result<NameRecord> register_name(NameRegistryHandle self, std::string name, SandboxHandle sandbox) {
  ZZ_ASSIGN(auto record, name_record_of_sandbox(std::move(name), sandbox));
  ZZ_CHECK(self.store->create(record));
  return record;
}
// Bound under the signature's name `delete`, not the function's.
Result<bool> remove(NameRegistryHandle self, std::string name) { return self.store->remove(name); }
Result<std::vector<NameRecord>> list(NameRegistryHandle self) { return self.store->list(); }
Result<std::vector<std::string>> release_by_vm(NameRegistryHandle self, std::string zizorir_id) {
  return self.store->release_by_vm(zizorir_id);
}

// The job owns its copies of the store and the session's holder: the Python objects are never
// borrowed across a wait.
boost::asio::awaitable<Result<bool>> import_record(NameRegistryHandle self, NameRecord record, SessionHandle session) {
  // The lambda captures the store and the record by move, so the job owns them; the session handle
  // is cloned rather than borrowed across the wait.
  return on_live<bool>(clone_session_handle(session),
                       [store = std::move(self.store), record = std::move(record)](session::DaemonSession held) mutable {
                         // The held session moves into the import, which takes `probe_dev_null` as
                         // its probe.
                         return names::import_name_record(std::move(store), std::move(record), std::move(held),
                                                          &names::probe_dev_null);
                       });
}

// The directory goes through `repr_text`, so it appears quoted with escapes, and empty quotes
// stand for an unavailable registry.
std::string name_registry_repr(const NameRegistryHandle& self) {
  return codec::cat("NameRegistry(", repr_text(self.store->directory()), ")");
}

ZZ_DEFINITION void define(ClassDef<NameRegistryHandle>& c) {
  c.doc("NameRegistry(state_dir=None)\n--\n\n"
        "The VM names shared with the command-line tool `kestrun`: one owner-only JSON file per\n"
        "name under `<state_dir>/names/`.\n"
        "\n"
        "Without `state_dir`, the state directory is $KESTRUN_STATE_DIR, else ~/.kestrun/runs.\n"
        "When neither can be resolved the registry still constructs, and every method but\n"
        "`directory` raises `PreconditionError` saying why. The files hold agent tokens; keep\n"
        "them private.");
  c.constructor<&make_name_registry>();
  c.getter<&directory_of>("directory",
                          "The directory holding the name files, as text (empty for an unavailable registry).");
  c.method<&get>(
      "get($self, name)\n--\n\n"
      "The record registered as `name`, or None when there is none. A file that exists but\n"
      "does not parse raises rather than reading as free: its name stays taken until someone\n"
      "inspects it.");
  c.method<&put>("put($self, record)\n--\n\n"
                 "Files `record` under its name, replacing any earlier record, owner-only.");
  // The Python name comes from the signature text, `register`, not from the C++ function.
  c.method<&register_name>(
      "register($self, name, sandbox)\n--\n\n"
      "Files the record `NameRecord.for_sandbox(name, sandbox)` makes and returns it.");
  c.method<&remove>("delete($self, name)\n--\n\nRemoves `name`, answering whether a record was there.");
  c.method<&list>("list($self)\n--\n\nEvery readable record, sorted by name.");
  c.method<&release_by_vm>(
      "release_by_vm($self, zizorir_id)\n--\n\n"
      "Removes every name registered to `zizorir_id` and returns them, sorted: the step after a\n"
      "terminate, so no name outlives its VM.");
  // Binds a blocking method and its awaitable twin over one body; the last text describes what a
  // cancelled call has done.
  c.method_and_twin<&import_record, OnCancel::Abort>(
      "import_record($self, record, session)\n--\n\n"
      "Files `record`, written elsewhere, after proving it against its VM; True when it\n"
      "refreshed a record of the same VM, False when the name was free.\n"
      "\n"
      "`session` must be attached with the record's own endpoint and token (else\n"
      "`InvalidArgError`); one request through it must be answered. A name already filed for\n"
      "another VM, or held by a file that cannot be read, raises `PreconditionError` before\n"
      "any request and again right before writing: nothing overwrites a name silently. A\n"
      "refused import writes nothing.",
      "Cancelled, it has written nothing.");
  c.repr<&name_registry_repr>();
}

}  // namespace

PyTypeObject* PyClass<NameRegistryHandle>::make_type() { return class_type<NameRegistryHandle>(define); }

// Anything but a NameRegistry raises; the answer is a copy of the shared pointer, so the caller
// keeps the store alive on its own.
std::shared_ptr<NameStore> name_store_of(PyObject* registry) {
  if (!PyObject_TypeCheck(registry, PyClass<NameRegistryHandle>::type()))
    raise_not_instance(registry, PyClass<NameRegistryHandle>::name);
  return value_of<NameRegistryHandle>(registry)->store;
}

// NameRecord comes before NameRegistry in `__all__`; neither type is built until it is first asked
// for.
ZZ_DEFINITION void register_names(Registrar& r) {
  r.add_class<NameRecord>();
  r.add_class<NameRegistryHandle>();
}

}  // namespace zz::py
