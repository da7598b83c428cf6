// Puts names into the module in registration order, keeping `__all__` in that same order.
#pragma once

#include "bindings/py/kit/class.hpp"

namespace zz::py {

class Registrar {
 public:
  explicit Registrar(PyObject* module) : module_(module) {}

  // Appends `name` to `__all__` and sets the module attribute.
  void add(const char* name, PyObject* value);

  // Appends the class's name to `__all__`; the class itself is made when first asked for, by the
  // module's `__getattr__` (or by the first value of the class a call answers), so an import does
  // not build the types a program never uses.
  template <HasPyClass T>
  ZZ_DEFINITION void add_class() {
    add_lazy(PyClass<T>::name, &PyClass<T>::type);
  }

  // `def` must live as long as the process (the function object keeps a pointer to it).
  void add_function(PyMethodDef* def);

  // Installs the module's `__getattr__` and `__dir__`, which answer the classes added so far.
  void install_lazy_lookup();

 private:
  void add_name(const char* name);  // appends to `__all__`
  void add_lazy(const char* name, PyTypeObject* (*make)());

  PyObject* module_;
};

// A module function's table row, built once from its body and its docstring (signature first).
template <auto Fn>
ZZ_DEFINITION PyMethodDef* function_def(const char* doc) {
  static PyMethodDef def = method_row<Fn, false>(doc, nullptr, 0);
  claim_body<Fn, kPlain, void>(doc);  // a second function over the same body is refused, not merged
  return &def;
}

}  // namespace zz::py
