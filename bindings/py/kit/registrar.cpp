#include "bindings/py/kit/registrar.hpp"

namespace zz::py {

void Registrar::add(const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    if (PyObject_SetAttrString(module_, "__all__", all.get()) < 0) throw PythonError{};
  }
  if (!PyList_Check(all.get())) raise(PyExc_TypeError, "`__all__` of the module is not a list");
  Ref text = Ref::check(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module_, name, value) < 0) throw PythonError{};
}

void Registrar::add_function(PyMethodDef* def) {
  Ref module_name = Ref::check(PyUnicode_FromString("zezoruzi"));
  Ref fn = Ref::check(PyCFunction_NewEx(def, module_, module_name.get()));
  Ref name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!text) throw PythonError{};
  add(text, fn.get());
}

}  // namespace zz::py
