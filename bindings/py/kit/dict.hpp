// Building dicts of mixed values for module functions that describe constants.
#pragma once

#include "bindings/py/kit/python.hpp"
#include "bindings/py/kit/ref.hpp"

namespace zz::py {

// dict[key] = value; a null value (a failed conversion) raises its pending Python error.
inline void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

}  // namespace zz::py
