/*
 * Converts Python objects into native values for the binding layer (text, floats, bools, bounded
 * unsigned integers, bytes, sequences, str-to-str dicts, filesystem paths) and turns a TextMap
 * back into a dict. Each converter either returns the value or leaves a Python exception set and
 * throws PythonError. Integer inputs go through `index_as_long_long` and are then range-checked
 * per target type. Wrong-type refusals all go through `raise_not_instance`, whose message uses
 * `type_name_of`.
 */
#include "bindings/py/kit/convert.hpp"

#include <limits>

#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

using codec::cat;

// Reads an int (or an object with __index__) as a signed 64-bit value; the interpreter's own
// errors (TypeError, OverflowError beyond 64 bits) pass through.
long long index_as_long_long(PyObject* o) {
  Ref index = Ref::check(PyNumber_Index(o));
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is also a valid result, so only a pending exception marks a failure.
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return v;
}

template <class T>
T bounded_unsigned(PyObject* o) {
  const long long v = index_as_long_long(o);
  // The negative test runs before the unsigned cast, so -1 is refused instead of wrapping; for
  // uint16_t, 65535 passes and 65536 raises OverflowError.
  if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<T>(v);
}

// Recognizes a numpy boolean by its type's module and name, without importing numpy; any lookup
// failure is cleared and answers false.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // Both spellings of the type name are accepted.
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// The view points into the str object's own UTF-8 buffer.
std::string_view utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);
  if (!s) throw PythonError{};
  return {s, static_cast<std::size_t>(len)};
}

}  // namespace

std::string type_name_of(PyObject* o) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    // Answers a placeholder instead of raising, since it is used while building another error's
    // message.
    return "<failed to extract type name>";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (!s) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(s, static_cast<std::size_t>(len));
}

void raise_not_instance(PyObject* o, const char* expected) {
  // None gets its own wording, without "object".
  if (o == Py_None) raise(PyExc_TypeError, cat("'None' is not an instance of '", expected, "'"));
  raise(PyExc_TypeError, cat("'", type_name_of(o), "' object is not an instance of '", expected, "'"));
}

void add_processing_note(const std::string& param) {
  PyObject *type, *value, *traceback;
  // Fetch takes the pending exception out of the interpreter. Normalizing turns `value` into an
  // exception instance that `add_note` can be called on.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    Ref note = Ref::steal(PyUnicode_FromString(cat("while processing '", param, "'").c_str()));
    Ref result;
    if (note) result = Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
    // Any failure while making or attaching the note is cleared, so the original exception is
    // restored unchanged.
    if (!result) PyErr_Clear();  // an interpreter without notes: raise without one
  }
  PyErr_Restore(type, value, traceback);
}

std::string FromPy<std::string>::convert(PyObject* o) {
  return std::string(FromPy<std::string_view>::convert(o));
}

std::string_view FromPy<std::string_view>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
  return utf8_of(o);
}

double FromPy<double>::convert(PyObject* o) {
  // PyFloat_AsDouble also takes ints and objects with __float__. -1.0 is a valid result, so the
  // pending-error check decides.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

bool FromPy<bool>::convert(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    // The scalar's own __bool__ decides, and it must answer a real bool.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    // Calls the type's __bool__ with `o` as self.
    Ref answer = Ref::check(PyObject_CallMethod(type, "__bool__", "O", o));
    if (answer.get() == Py_True) return true;
    if (answer.get() == Py_False) return false;
    // A __bool__ answer other than True or False is refused, naming the answer's type.
    raise_not_instance(answer.get(), "bool");
  }
  // Only True, False and numpy booleans pass; the ints 0 and 1 are refused.
  raise_not_instance(o, "bool");
}

std::uint16_t FromPy<std::uint16_t>::convert(PyObject* o) { return bounded_unsigned<std::uint16_t>(o); }
std::uint32_t FromPy<std::uint32_t>::convert(PyObject* o) { return bounded_unsigned<std::uint32_t>(o); }

std::uint64_t FromPy<std::uint64_t>::convert(PyObject* o) {
  Ref index = Ref::check(PyNumber_Index(o));
  // This covers the full range up to 2^64-1; the interpreter raises OverflowError for negatives.
  // The error sentinel equals that maximum, so the pending-error check tells them apart.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

BytesView FromPy<BytesView>::convert(PyObject* o) {
  if (!PyBytes_Check(o)) raise_not_instance(o, "bytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(o, &data, &len) < 0) throw PythonError{};
  return {std::string_view(data, static_cast<std::size_t>(len))};
}

std::size_t sequence_length(PyObject* o) {
  // A str is itself a sequence, so "ab" would otherwise become ["a", "b"].
  if (PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "a bare 'str' is not taken as a sequence: pass a list or a tuple");
  }
  if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw PythonError{};
  return static_cast<std::size_t>(n);
}

std::vector<std::uint8_t> FromPy<std::vector<std::uint8_t>>::convert(PyObject* o) {
  // bytes and bytearray are copied whole. Any other sequence is read item by item: [1, 2, 300]
  // raises OverflowError at 300.
  if (PyBytes_Check(o)) {
    const auto view = FromPy<BytesView>::convert(o).data;
    return std::vector<std::uint8_t>(view.begin(), view.end());
  }
  if (PyByteArray_Check(o)) {
    const char* data = PyByteArray_AsString(o);
    return std::vector<std::uint8_t>(data, data + PyByteArray_Size(o));
  }
  const std::size_t n = sequence_length(o);
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(o, static_cast<Py_ssize_t>(i)));
    const long long v = index_as_long_long(item.get());
    if (v < 0 || v > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<std::string> FromPy<std::vector<std::string>>::convert(PyObject* o) {
  const std::size_t n = sequence_length(o);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(o, static_cast<Py_ssize_t>(i)));
    out.push_back(FromPy<std::string>::convert(item.get()));
  }
  return out;
}

TextMap FromPy<TextMap>::convert(PyObject* o) {
  if (!PyDict_Check(o)) raise_not_instance(o, "dict");
  TextMap out;
  out.reserve(static_cast<std::size_t>(PyDict_Size(o)));
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    // The key is converted first, so a non-str key is reported before its value.
    std::string k = FromPy<std::string>::convert(key);
    out.emplace_back(std::move(k), FromPy<std::string>::convert(value));
  }
  return out;
}

std::filesystem::path FromPy<std::filesystem::path>::convert(PyObject* o) {
  // os.fspath accepts str, bytes or a PathLike. A str result is encoded with the filesystem
  // encoding, so every path is built from bytes.
  Ref fs = Ref::check(PyOS_FSPath(o));
  Ref bytes;
  if (PyUnicode_Check(fs.get())) {
    bytes = Ref::check(PyUnicode_EncodeFSDefault(fs.get()));
  } else {
    bytes = fs;
  }
  const auto view = FromPy<BytesView>::convert(bytes.get()).data;
  return std::filesystem::path(std::string(view));
}

PyObject* ToPy<TextMap>::convert(const TextMap& m) {
  Ref dict = Ref::check(PyDict_New());
  for (const auto& [k, v] : m) {
    Ref value = Ref::check(ToPy<std::string>::convert(v));
    // A key repeated in the TextMap overwrites its earlier entry: the last value wins.
    if (PyDict_SetItemString(dict.get(), k.c_str(), value.get()) < 0) throw PythonError{};
  }
  // The new dict reference passes to the caller.
  return dict.release();
}

}  // namespace zz::py
