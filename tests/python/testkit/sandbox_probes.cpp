/*
 * Works on a Sandbox made by the main module. An argument is accepted by its type's module and
 * qualified name, then its handle is read through the shared layout. Both probes take the cell's
 * lock blocking, on the calling thread. One writes an active version-1 image record and sets
 * image_exists. The other calls a Python callable while the lock is held.
 */
#include "tests/python/testkit/sandbox_probes.hpp"

#include <optional>
#include <string>

#include "bindings/py/sandbox/sandbox.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"

namespace zz::py {
namespace {

struct Callable {
  PyObject* object;  // borrowed from the call's arguments
};

// A `zezoruzi.Sandbox`: this module has type objects of its own, so the instance is recognised by
// its class's names and read through the layout both modules share.
struct ModuleSandbox {
  SandboxHandle handle;
};

}  // namespace

template <>
struct FromPy<Callable> {
  // Any object is accepted without a check, and no reference is taken, so the pointer is only good
  // for the duration of the call.
  static Callable convert(PyObject* o) { return {o}; }
};

template <>
struct FromPy<ModuleSandbox> {
  static ModuleSandbox convert(PyObject* o) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    Ref module = Ref::check(PyObject_GetAttrString(type.get(), "__module__"));
    Ref name = Ref::check(PyObject_GetAttrString(type.get(), "__qualname__"));
    if (PyUnicode_CompareWithASCIIString(module.get(), "zezoruzi") != 0 ||
        PyUnicode_CompareWithASCIIString(name.get(), "Sandbox") != 0)
      raise(PyExc_TypeError, "expected a zezoruzi.Sandbox");
    // Only once the module and qualified name match is the object read as holding a SandboxHandle.
    return {*value_of<SandboxHandle>(o)};
  }
};

namespace {

void sandbox_set_image(const ModuleSandbox& probe, std::string arn, std::string name,
                       std::optional<std::string> log_group) {
  const SandboxHandle& sandbox = probe.handle;
  // The record and the image_exists flag are written under one hold of the lock, so a reader under
  // the lock sees both or neither.
  auto guard = lock_sandbox_blocking(*sandbox.cell);
  sandbox.cell->sandbox.image = images::ImageRecord{.arn = std::move(arn), .name = std::move(name),
                                                    .version = "1", .state = "ACTIVE", .log_group = std::move(log_group)};
  sandbox.cell->sandbox.image_exists = true;
}

Ref call_under_sandbox_lock(const ModuleSandbox& probe, Callable callback) {
  const SandboxHandle& sandbox = probe.handle;
  auto guard = lock_sandbox_blocking(*sandbox.cell);
  // The callback's result or its exception is what the probe returns. The guard is released on
  // either path when the function leaves.
  return Ref::check(PyObject_CallNoArgs(callback.object));
}

}  // namespace

void register_sandbox_probes(Registrar& r) {
  r.add_function(function_def<&sandbox_set_image>("sandbox_set_image(sandbox, arn, name, log_group=None)\n--\n\n"));
  r.add_function(function_def<&call_under_sandbox_lock>("call_under_sandbox_lock(sandbox, callback)\n--\n\n"));
}

}  // namespace zz::py
