/*
 * Registers the module's names so that `__all__` keeps their registration order. `add_name`
 * appends to `__all__`, creating an empty list first when the module has none. `add` also sets the
 * attribute, and `add_function` builds a function object and adds it under its own `__name__`.
 * Classes go through `add_lazy` into one process-wide list, one entry per name, and are not built
 * then. The `__getattr__` and `__dir__` that `install_lazy_lookup` puts on the module read that
 * list on each call: the first lookup builds a class and stores it in the module's dict.
 */
#include "bindings/py/kit/registrar.hpp"

#include <cstring>
#include <vector>

namespace zz::py {
namespace {

// A class name paired with the function that builds its type; names are compared with strcmp, so
// the text must outlive the list.
struct LazyClass {
  const char* name;
  PyTypeObject* (*make)();
};

// The classes of the module, in registration order; made once, read by every lookup after.
std::vector<LazyClass>& lazy_classes() {
  // Allocated once and never deleted, so no destructor runs on it at process exit.
  static auto* classes = new std::vector<LazyClass>;
  return *classes;
}

// `__getattr__(name)`: only called for names the module's dict does not hold. The class is made,
// kept in the dict (so this is not called for it again) and answered.
PyObject* module_getattr(PyObject* module, PyObject* name) {
  return guarded([&]() -> PyObject* {
    // A name that is not a str, or that fails to encode, leaves `text` null; the encoding error is
    // cleared, the loop then matches nothing and the lookup ends in the AttributeError below.
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, nullptr) : nullptr;
    if (!text) PyErr_Clear();
    for (const LazyClass& c : lazy_classes()) {
      if (!text || std::strcmp(c.name, text) != 0) continue;
      // Setting the attribute puts the type in the module's dict, so later lookups find it there
      // without reaching this function; the caller gets a reference of its own.
      PyObject* type = reinterpret_cast<PyObject*>(c.make());
      if (PyObject_SetAttr(module, name, type) < 0) throw PythonError{};
      return Py_NewRef(type);
    }
    PyErr_Format(PyExc_AttributeError, "module 'zezoruzi' has no attribute %R", name);
    return nullptr;
  });
}

// `__dir__()`: what the dict holds and every class, made or not.
PyObject* module_dir(PyObject* module, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref dict = Ref::check(PyObject_GetAttrString(module, "__dict__"));
    Ref names = Ref::check(PySequence_List(dict.get()));
    for (const LazyClass& c : lazy_classes()) {
      Ref text = Ref::check(PyUnicode_FromString(c.name));
      const int present = PySequence_Contains(names.get(), text.get());
      if (present < 0) throw PythonError{};
      // Only classes still missing from the dict are appended, so a class already built appears
      // once.
      if (!present && PyList_Append(names.get(), text.get()) < 0) throw PythonError{};
    }
    return names.release();
  });
}

// METH_O passes the single argument straight through as `name`; the module arrives as the first
// parameter because the function is bound to it below.
PyMethodDef g_getattr_def = {"__getattr__", reinterpret_cast<PyCFunction>(&module_getattr), METH_O,
                             "Makes a class of the module when it is first asked for."};
PyMethodDef g_dir_def = {"__dir__", reinterpret_cast<PyCFunction>(&module_dir), METH_NOARGS,
                         "The module's names, its classes included."};

}  // namespace

void Registrar::add_lazy(const char* name, PyTypeObject* (*make)()) {
  add_name(name);
  for (const LazyClass& c : lazy_classes()) {
    // `add_name` has already run, so this module's `__all__` gets the name even when the list
    // holds the class from an earlier execution; only the first `make` is kept.
    if (std::strcmp(c.name, name) == 0) return;  // the module executed again: the classes are the same
  }
  lazy_classes().push_back({name, make});
}

void Registrar::install_lazy_lookup() {
  for (PyMethodDef* def : {&g_getattr_def, &g_dir_def}) {
    Ref fn = Ref::check(PyCFunction_NewEx(def, module_, nullptr));
    if (PyObject_SetAttrString(module_, def->ml_name, fn.get()) < 0) throw PythonError{};
  }
}

void Registrar::add(const char* name, PyObject* value) {
  add_name(name);
  if (PyObject_SetAttrString(module_, name, value) < 0) throw PythonError{};
}

void Registrar::add_name(const char* name) {
  Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    // Only a missing `__all__` starts a new list; any other lookup error propagates.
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
}

void Registrar::add_function(PyMethodDef* def) {
  Ref module_name = Ref::check(PyUnicode_FromString("zezoruzi"));
  Ref fn = Ref::check(PyCFunction_NewEx(def, module_, module_name.get()));
  // The name comes from the function object, so the attribute and `__all__` use the same text as
  // the method table row.
  Ref name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!text) throw PythonError{};
  add(text, fn.get());
}

}  // namespace zz::py
