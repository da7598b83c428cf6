// The name registry as Python sees it: one record per name, shared with the command-line tool.
#pragma once

#include <memory>
#include <string>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::py {

// What a Python `NameRegistry` holds: its store, which never changes once opened, so operations
// that outlive a call share it instead of borrowing the Python object.
struct NameRegistryHandle {
  std::shared_ptr<NameStore> store;
};

// The store of a Python `NameRegistry`, shared with the caller; TypeError naming the expected
// class for any other object.
std::shared_ptr<NameStore> name_store_of(PyObject* registry);

struct SandboxHandle;

// The record naming the VM `sandbox` addresses, read under the sandbox's lock (waited for with the
// interpreter lock released when a call holds it).
Result<NameRecord> name_record_of_sandbox(std::string name, const SandboxHandle& sandbox);

// The names group: NameRecord, NameRegistry.
void register_names(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::NameRecord, "NameRecord");
ZZ_PY_CLASS(zz::py::NameRegistryHandle, "NameRegistry");
