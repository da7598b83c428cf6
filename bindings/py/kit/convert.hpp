// Python objects to typed values (`FromPy<T>`) and back (`ToPy<T>`). Each converter either returns
// the value or sets a Python exception and throws PythonError. The texts of the refusals are part
// of the module's surface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/py/kit/ref.hpp"
#include "platform/base/time_span.hpp"

namespace zz::py {

// Specialized (by ZZ_PY_CLASS) for every native type that has a Python class.
template <class T>
struct PyClass;

template <class T>
concept HasPyClass = requires { PyClass<T>::type(); };

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_name_of(PyObject* o);
// "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
[[noreturn]] void raise_not_instance(PyObject* o, const char* expected);

// An optional parameter that does not take None: absent is "not given", None is refused like any
// other wrong type. The body applies the default.
template <class T>
struct Defaulted {
  std::optional<T> given;
  T value_or(T fallback) const { return given ? *given : std::move(fallback); }
};

// A bytes object read in place.
struct BytesView {
  std::string_view data;
};

// A dict of str to str, in the dict's order.
using TextMap = std::vector<std::pair<std::string, std::string>>;

// An instance of a module class used in place, not copied.
template <class T>
struct Borrow {
  PyObject* object = nullptr;
  T* value = nullptr;
  T& operator*() const { return *value; }
  T* operator->() const { return value; }
};

template <class T>
struct FromPy;

template <>
struct FromPy<std::string> {
  static std::string convert(PyObject* o);
};
// Borrowed from the str object: valid while the caller holds the object.
template <>
struct FromPy<std::string_view> {
  static std::string_view convert(PyObject* o);
};
template <>
struct FromPy<double> {
  static double convert(PyObject* o);
};
template <>
struct FromPy<bool> {
  static bool convert(PyObject* o);
};
template <>
struct FromPy<std::uint16_t> {
  static std::uint16_t convert(PyObject* o);
};
template <>
struct FromPy<std::uint32_t> {
  static std::uint32_t convert(PyObject* o);
};
template <>
struct FromPy<std::uint64_t> {
  static std::uint64_t convert(PyObject* o);
};
template <>
struct FromPy<BytesView> {
  static BytesView convert(PyObject* o);
};
template <>
struct FromPy<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> convert(PyObject* o);
};
template <>
struct FromPy<std::vector<std::string>> {
  static std::vector<std::string> convert(PyObject* o);
};
template <>
struct FromPy<TextMap> {
  static TextMap convert(PyObject* o);
};
template <>
struct FromPy<std::filesystem::path> {
  static std::filesystem::path convert(PyObject* o);
};

// Any object, taken as it is; for bodies that hand it to Python's own functions. Only for calls
// that run on the caller's thread.
template <>
struct FromPy<Ref> {
  static Ref convert(PyObject* o) { return Ref::borrow(o); }
};

// Checks that `o` is a sequence and not a bare str; returns its length.
std::size_t sequence_length(PyObject* o);

// The memory layout of every instance: the object header, then exactly one native value.
template <class T>
struct Instance {
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
T* value_of(PyObject* o) {
  return std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance<T>*>(o)->storage));
}

// A class value: copied out of the instance.
template <HasPyClass T>
struct FromPy<T> {
  static T convert(PyObject* o) {
    PyTypeObject* type = PyClass<T>::type();
    if (!PyObject_TypeCheck(o, type)) raise_not_instance(o, PyClass<T>::name);
    return *value_of<T>(o);
  }
};

template <HasPyClass T>
struct FromPy<Borrow<T>> {
  static Borrow<T> convert(PyObject* o) {
    PyTypeObject* type = PyClass<T>::type();
    if (!PyObject_TypeCheck(o, type)) raise_not_instance(o, PyClass<T>::name);
    return {o, value_of<T>(o)};
  }
};

template <HasPyClass T>
struct FromPy<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    const std::size_t n = sequence_length(o);
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Ref item = Ref::check(PySequence_GetItem(o, static_cast<Py_ssize_t>(i)));
      out.push_back(FromPy<T>::convert(item.get()));
    }
    return out;
  }
};

// How one parameter slot (null when the argument was left out) becomes its typed value.
template <class T>
struct SlotOf {
  static T convert(PyObject* slot) { return FromPy<T>::convert(slot); }
};
template <class T>
struct SlotOf<std::optional<T>> {
  static std::optional<T> convert(PyObject* slot) {
    if (!slot || slot == Py_None) return std::nullopt;
    return FromPy<T>::convert(slot);
  }
};
template <class T>
struct SlotOf<Defaulted<T>> {
  static Defaulted<T> convert(PyObject* slot) {
    if (!slot) return {};
    return {FromPy<T>::convert(slot)};
  }
};

// Adds "while processing '{}'" to the pending exception (ignored where notes are unsupported).
void add_processing_note(const std::string& param);

template <class T>
T convert_param(PyObject* slot, const std::string& name) {
  try {
    return SlotOf<T>::convert(slot);
  } catch (const PythonError&) {
    add_processing_note(name);
    throw;
  }
}

// ---- Back to Python ----

template <class T>
struct ToPy;

template <>
struct ToPy<Ref> {
  static PyObject* convert(Ref r) { return r.release(); }
};
template <>
struct ToPy<bool> {
  static PyObject* convert(bool b) { return PyBool_FromLong(b); }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ToPy<T> {
  static PyObject* convert(T v) {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(static_cast<long long>(v));
    } else {
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
  }
};
template <>
struct ToPy<double> {
  static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPy<std::string> {
  static PyObject* convert(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
};
template <>
struct ToPy<std::string_view> {
  static PyObject* convert(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
};
template <>
struct ToPy<const char*> {
  static PyObject* convert(const char* s) { return PyUnicode_FromString(s); }
};
template <>
struct ToPy<std::vector<std::uint8_t>> {
  static PyObject* convert(const std::vector<std::uint8_t>& b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                     static_cast<Py_ssize_t>(b.size()));
  }
};
template <>
struct ToPy<TextMap> {
  static PyObject* convert(const TextMap& m);
};
// A dict in key order.
template <>
struct ToPy<std::map<std::string, std::string>> {
  static PyObject* convert(const std::map<std::string, std::string>& m) {
    return ToPy<TextMap>::convert(TextMap(m.begin(), m.end()));
  }
};
// A span of time: a float of seconds.
template <>
struct ToPy<TimeSpan> {
  static PyObject* convert(TimeSpan span) { return PyFloat_FromDouble(span.as_secs_f64()); }
};

// A new instance of the class holding `value`.
template <HasPyClass T>
PyObject* wrap(T value);

template <HasPyClass T>
struct ToPy<T> {
  static PyObject* convert(T v) { return wrap<T>(std::move(v)); }
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyObject* convert(std::optional<T> v) {
    if (!v) Py_RETURN_NONE;
    return ToPy<T>::convert(std::move(*v));
  }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyObject* convert(std::vector<T> items) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = ToPy<T>::convert(std::move(items[i]));
      if (!item) throw PythonError{};
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
  }
};

// Converts a body's result; a null means a Python exception is set.
template <class T>
PyObject* to_py(T&& value) {
  PyObject* o = ToPy<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
  if (!o) throw PythonError{};
  return o;
}

}  // namespace zz::py
