// Puts names into the module in registration order, keeping `__all__` in that same order.
#pragma once

#include "bindings/py/kit/class.hpp"

namespace zz::py {

class Registrar {
 public:
  explicit Registrar(PyObject* module) : module_(module) {}

  // Appends `name` to `__all__` and sets the module attribute.
  void add(const char* name, PyObject* value);

  template <HasPyClass T>
  ZZ_DEFINITION void add_class() {
    add(PyClass<T>::name, reinterpret_cast<PyObject*>(PyClass<T>::type()));
  }

  // `def` must live as long as the process (the function object keeps a pointer to it).
  void add_function(PyMethodDef* def);

 private:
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
