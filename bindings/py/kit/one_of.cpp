/*
 * Builds the single TypeError raised when every alternative of a OneOf fails. Each failed attempt
 * calls record_failure while its exception is pending, which takes that exception and keeps it as
 * the cause of a per-alternative TypeError. fail then writes one line per kept failure, following
 * each one's whole cause chain, and raises.
 */
#include "bindings/py/kit/one_of.hpp"

#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

// "TypeError: message", or the type name and ": <exception str() failed>".
std::string render_exception(PyObject* exc) {
  std::string out = type_name_of(exc) + ": ";
  Ref text = Ref::steal(PyObject_Str(exc));
  // A failing str() and a failing UTF-8 read both leave an error set; it is cleared so that
  // rendering never raises.
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return out + "<exception str() failed>";
  }
  return out + s;
}

}  // namespace

void OneOf::record_failure() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set error into an exception instance, which is what can be attached
  // as a cause.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  // Failures are recorded in attempt order, so the count so far indexes the alternative just
  // tried: a third failure names alternatives_[2].
  const char* alternative = alternatives_[failures_.size()];
  Ref message = Ref::check(PyUnicode_FromString(
      codec::cat("failed to extract field ", enum_name_, "::", alternative, ".0").c_str()));
  Ref wrapped = Ref::check(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (cause) PyException_SetCause(wrapped.get(), cause.release());  // steals
  failures_.push_back(std::move(wrapped));
}

void OneOf::fail() {
  std::string names;
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (i) names += " | ";
    names += alternatives_[i];
  }
  std::string message = codec::cat("failed to extract enum ", enum_name_, " ('", names, "')");
  for (std::size_t i = 0; i < failures_.size(); ++i) {
    message += codec::cat("\n- variant ", alternatives_[i], " (", alternatives_[i], "): ",
                          render_exception(failures_[i].get()));
    // Walks the full cause chain, so the wrapped original error shows as ", caused by ..." after
    // the alternative's own line.
    for (Ref c = Ref::steal(PyException_GetCause(failures_[i].get())); c;
         c = Ref::steal(PyException_GetCause(c.get()))) {
      message += ", caused by " + render_exception(c.get());
    }
  }
  raise(PyExc_TypeError, message);
}

}  // namespace zz::py
