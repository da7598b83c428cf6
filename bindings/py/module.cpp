// The module `zezoruzi`: one execution step that registers every group in a fixed order, so that
// `__all__` lists the names in that order.
#include "bindings/py/agents/agents.hpp"
#include "bindings/py/control/control.hpp"
#include "bindings/py/cost/cost.hpp"
#include "bindings/py/errors.hpp"
#include "bindings/py/exec/exec.hpp"
#include "bindings/py/files/files.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/keepalive/keep_awake.hpp"
#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/names/names.hpp"
#include "bindings/py/preflight/preflight.hpp"
#include "bindings/py/process/process.hpp"
#include "bindings/py/provision/provision.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/sandbox/sandbox.hpp"
#include "bindings/py/serve/serve.hpp"
#include "bindings/py/session/session.hpp"
#include "bindings/py/version.hpp"
#include "platform/net/tls.hpp"

namespace zz::py {
namespace {

// Adds the base error, then one class per ErrorKind in enum order, k from 0 to kErrorKindCount -
// 1, so `__all__` lists them in that order.
ZZ_DEFINITION void register_exceptions(Registrar& r) {
  r.add("KestrunError", kestrun_error_type());
  for (int k = 0; k < kErrorKindCount; ++k) {
    PyObject* type = exception_type_for_kind(static_cast<ErrorKind>(k));
    // Each class is added under its type's own `__name__`, so the attribute and the `__all__`
    // entry match the class's name.
    Ref name = Ref::check(PyObject_GetAttrString(type, "__name__"));
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!text) throw PythonError{};
    r.add(text, type);
  }
}

int module_exec(PyObject* module) {
  return guarded_status([&] {
    if (!PyModule_Check(module)) raise(PyExc_TypeError, "module_exec expects a module object");
    net::load_tls_library();  // before the runtime exists: see its exit handler
    // `g_registering` is true for the whole registration and goes back to false even when a step
    // throws, because the destructor runs during unwinding.
    struct RegisteringScope {
      RegisteringScope() { g_registering = true; }
      ~RegisteringScope() { g_registering = false; }
    } scope;
    Registrar r(module);
    // The groups in their registration order; the comments hold the places of groups to come.
    register_agents(r);
    register_control(r);
    register_cost(r);
    register_exec(r);
    register_hook_timeouts(r);
    register_keep_awake(r);
    register_names(r);
    register_preflight(r);
    register_process(r);
    register_provision(r);
    // Region is added here among the groups, which fixes its place in `__all__`; its type is built
    // only when first asked for.
    r.add_class<Region>();
    register_sandbox(r);
    register_image_functions(r);
    register_serve(r);
    register_session(r);
    register_sync(r);
    // The version text is copied with its explicit size, so it need not end in a null byte.
    Ref version = Ref::check(PyUnicode_FromStringAndSize(kVersion.data(), static_cast<Py_ssize_t>(kVersion.size())));
    r.add("__version__", version.get());
    register_exceptions(r);
    // Installed after every group has run, next to the names it answers.
    r.install_lazy_lookup();
    install_exit_hook();
  });
}

// Multi-phase initialization: the interpreter creates the module, then calls `module_exec` on it;
// the zeroed entry ends the list.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// A size of 0 gives the module no per-module state.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "zezoruzi",
    "The VuzevORo client, as Python sees it.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zz::py

// Exported with default visibility so the interpreter's loader finds it; it only returns the
// definition, and the exec slot does the registering.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zezoruzi() {
  return PyModuleDef_Init(&zz::py::g_module);
}
