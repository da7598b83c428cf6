/*
 * Wraps the interpreter's own json.loads: the str argument is built from the view's exact length,
 * so the text needs no terminating NUL, and json_loads_dict adds a dict check that raises
 * TypeError.
 */
#include "bindings/py/kit/json_loads.hpp"

#include "bindings/py/kit/convert.hpp"

namespace zz::py {

Ref import_json() { return Ref::check(PyImport_ImportModule("json")); }

Ref json_loads(const Ref& json, std::string_view text) {
  Ref loads = Ref::check(PyObject_GetAttrString(json.get(), "loads"));
  Ref arg = Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return Ref::check(PyObject_CallFunctionObjArgs(loads.get(), arg.get(), nullptr));
}

Ref json_loads_dict(const Ref& json, std::string_view text) {
  Ref value = json_loads(json, text);
  if (!PyDict_Check(value.get())) raise_not_instance(value.get(), "dict");
  return value;
}

}  // namespace zz::py
