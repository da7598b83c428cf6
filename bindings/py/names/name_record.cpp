// The Python `NameRecord`: one named VM, everything an adopt needs. It holds the VM's bearer
// credential, so the token is an attribute but never part of the repr.
#include <string>

#include "bindings/py/kit/json_loads.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/names/names.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/sandbox/sandbox.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "bindings/py/serve/serve.hpp"
#include "components/app/names/record_for_sandbox.hpp"
#include "components/app/names/name_record.hpp"
#include "components/core/prelude/name_record_text.hpp"
#include "components/wiring/names/name_registry.hpp"

namespace zz::py {
namespace {

// Region is stored as its name text and `at` as the current time, with the identity and posture
// fields empty; the record is validated before it is returned.
Result<NameRecord> make_name_record(std::string name, std::string zizorir_id, std::string endpoint, std::string agent_token,
                        Region region) {
  NameRecord record{.name = std::move(name),
                    .zizorir_id = std::move(zizorir_id),
                    .endpoint = std::move(endpoint),
                    .agent_token = std::move(agent_token),
                    .region = std::string(region_name(region)),
                    .at = unix_seconds_now(),
                    .identity_host_seed = std::nullopt,
                    .identity_vm_public_key = std::nullopt,
                    .egress_posture = std::nullopt};
  ZZ_CHECK(names::validate_name_record(record));
  return record;
}

// Decoded on each read: a record that claims a verifiable VM with a half missing or unreadable
// raises rather than reading as unverifiable.
std::optional<TunnelIdentity> tunnel_identity_of(const NameRecord& r) {
  // A decoding error is raised as a Python exception; otherwise the optional is answered, None
  // when the record carries no identity.
  auto identity = decode_tunnel_identity(r);
  if (!identity) raise_error(std::move(identity).error());
  return std::move(*identity);
}

// Delegates to `name_record_of_sandbox`, which holds the sandbox's lock while the record is built.
Result<NameRecord> for_sandbox(std::string name, SandboxHandle sandbox) {
  return name_record_of_sandbox(std::move(name), sandbox);
}

// The record goes out as JSON text and back through Python's json module, so the dict has the same
// keys and shape as the file form.
Ref to_dict(const NameRecord& r) { return json_loads_dict(import_json(), name_record_to_json(r)); }

// The argument as JSON text through Python's own writer; anything it cannot write (NaN included,
// which would not be JSON) is one refusal, without the writer's exception.
Unexpected<Error> not_serializable() {
  return fail(ErrorKind::InvalidArg, "a name record dict must be JSON-serializable");
}

Result<std::string> dumped(const Ref& record) {
  Ref json = import_json();
  Ref dumps = Ref::check(PyObject_GetAttrString(json.get(), "dumps"));
  Ref args = Ref::check(PyTuple_Pack(1, record.get()));
  // With allow_nan=False, `dumps` raises for NaN or infinity, and that raise becomes the refusal
  // below.
  Ref kwargs = Ref::check(Py_BuildValue("{sO}", "allow_nan", Py_False));
  // Not checked through `Ref::check`: a failed dump clears its exception and becomes the
  // InvalidArg refusal instead of propagating.
  PyObject* text = PyObject_Call(dumps.get(), args.get(), kwargs.get());
  if (!text) {
    PyErr_Clear();
    return not_serializable();
  }
  // `owned` releases the text on every return below; `utf8` points into it, so it is copied into
  // the string before that happens.
  Ref owned = Ref::steal(text);
  if (!PyUnicode_Check(text)) return not_serializable();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear();
    return not_serializable();
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The dict is checked only by way of its JSON text, through the same `name_record_from_json` the
// record's JSON form goes through.
Result<NameRecord> from_dict(Ref record) {
  ZZ_ASSIGN(auto text, dumped(record));
  return names::name_record_from_json(text);
}

// Endpoint and token are left out, and the token's place shows the literal `<redacted>`, for
// example `NameRecord(name="web", zizorir_id="vm-1", region="...", agent_token=<redacted>)`.
std::string name_record_repr(const NameRecord& r) {
  return codec::cat("NameRecord(name=", repr_text(r.name), ", zizorir_id=", repr_text(r.zizorir_id),
                    ", region=", repr_text(r.region), ", agent_token=<redacted>)");
}

ZZ_DEFINITION void define(ClassDef<NameRecord>& c) {
  c.doc("NameRecord(name, zizorir_id, endpoint, agent_token, region)\n--\n\n"
        "One named VM: everything `Sandbox.adopt` needs, filed under a short name.\n"
        "\n"
        "`region` is a `Region`; the record is stamped with the current time. The agent token is\n"
        "the VM's bearer credential: readable so the VM can be adopted, never shown in a repr.\n"
        "Records and their `to_dict()` output belong in private storage.");
  // The signature line in the doc gives the parameters in the same order as `make_name_record`
  // takes them.
  c.constructor<&make_name_record>();
  c.getter<&NameRecord::name>("name", "The registered name.");
  c.getter<&NameRecord::zizorir_id>("zizorir_id", "The VM id the name points to.");
  c.getter<&NameRecord::endpoint>("endpoint", "The VM's proxy endpoint.");
  c.getter<&NameRecord::agent_token>("agent_token",
                                     "The VM's bearer credential; store it only privately, never in a repr.");
  c.getter<&NameRecord::region>("region", "The region the VM runs in, as the record spells it.");
  c.getter<&NameRecord::at>("at", "Seconds since the epoch when the name was registered.");
  c.getter<&NameRecord::egress_posture>(
      "egress_posture", "The launch's egress posture label, or None when the registering process did not know it.");
  // A getter over a function rather than a field, so each read decodes again and may raise.
  c.getter<&tunnel_identity_of>(
      "tunnel_identity",
      "The VM's tunnel identity when it was launched with `identity=True`, else None. A record\n"
      "carrying one half without the other, or a half that does not decode, raises.");
  c.method<&to_dict>(
      "to_dict($self)\n--\n\n"
      "The record as a JSON-safe dict with the registry file's camelCase keys, agent token\n"
      "included; absent optional keys are missing rather than None.");
  c.static_method<&from_dict>(
      "from_dict(record)\n--\n\n"
      "A record from `to_dict()` output or from a registry file's JSON, checked like a new one.");
  c.static_method<&for_sandbox>(
      "for_sandbox(name, sandbox)\n--\n\n"
      "A record naming the VM `sandbox` addresses, launched or adopted, with its tunnel\n"
      "identity when it holds one. Waits for a call running on the sandbox to finish.");
  c.repr<&name_record_repr>();
  c.equality();
}

}  // namespace

// The guard holds the sandbox's lock until the record is built, so a call running on the sandbox
// finishes first.
Result<NameRecord> name_record_of_sandbox(std::string name, const SandboxHandle& sandbox) {
  auto guard = lock_sandbox_blocking(*sandbox.cell);
  return names::name_record_for_sandbox(sandbox.cell->sandbox, std::move(name));
}

// Builds the type from `define`; the registrar calls this only when the class is first needed.
PyTypeObject* PyClass<NameRecord>::make_type() { return class_type<NameRecord>(define); }

}  // namespace zz::py
