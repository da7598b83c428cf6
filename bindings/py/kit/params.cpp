/*
 * Turns the text signature at the head of a docstring, such as "open($self, path, mode='r', *,
 * timeout=None)\n--\n\n", into a Params description, then binds a call's arguments against it with
 * messages shaped like the interpreter's. Binding fills an array of borrowed pointers: positional
 * parameters first, then keyword-only ones at positional.size() + k. Each binder checks the
 * positional count, places positionals, places keywords, reports missing required arguments and
 * only then fills defaults, so a slot still null afterwards belongs to a None or ... default.
 */
#include "bindings/py/kit/params.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/panic.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {
namespace {

using codec::cat;

// Calls `each` with every parameter of the list, split at top-level commas (a default may hold
// quotes or brackets) and stripped of blanks.
template <class F>
void for_each_param(std::string_view list, F each) {
  // Commas inside quotes or brackets do not split: "a, b='x,y', c=(1, 2)" gives "a", "b='x,y'" and
  // "c=(1, 2)".
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    std::string_view param = list.substr(start, end - start);
    const auto b = param.find_first_not_of(' ');
    // Only spaces are stripped; a blank-only piece becomes empty, which is_marker then skips.
    param = b == std::string_view::npos ? std::string_view() : param.substr(b, param.find_last_not_of(' ') - b + 1);
    each(param);
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      emit(i);
      start = i + 1;
    }
  }
  // A trailing comma emits nothing more: "a," gives only "a", and an empty list gives no call at
  // all.
  if (start < list.size()) emit(list.size());
}

// The parameter list between the parentheses of the text signature at the start of `doc`.
std::string_view param_list(const char* doc) {
  const char* open = std::strchr(doc, '(');
  // The first ")\n--\n\n" after the first '(' ends the list, so "f(a, b)\n--\n\n" gives "a, b".
  const char* close = open ? std::strstr(open, ")\n--\n\n") : nullptr;
  if (!close) panic(cat("text signature must end with \")\\n--\\n\\n\": ", doc));
  return std::string_view(open + 1, static_cast<std::size_t>(close - open - 1));
}

// Markers that are not parameters: the receiver, and the positional-only and keyword-only marks.
bool is_marker(std::string_view param) { return param.empty() || param == "$self" || param == "$cls" || param == "/"; }

// The object of a default written in a text signature, or null for None and "..." (the body
// decides). Anything else is a mistake in the signature.
PyObject* default_object(const std::string& literal, const char* doc) {
  if (literal == "None" || literal == "...") return nullptr;
  if (literal == "True") return Py_NewRef(Py_True);
  if (literal == "False") return Py_NewRef(Py_False);
  if (literal.size() >= 2 && (literal.front() == '"' || literal.front() == '\'') && literal.back() == literal.front()) {
    const std::string text = literal.substr(1, literal.size() - 2);
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
  }
  // Any '.', 'e' or 'E' makes it a float: "1e3" gives 1000.0, "10" gives the int 10, and a partly
  // parsed literal such as "1.5x" leaves number null.
  const bool is_float = literal.find_first_of(".eE") != std::string::npos;
  char* end = nullptr;
  PyObject* number = nullptr;
  if (is_float) {
    const double value = std::strtod(literal.c_str(), &end);
    if (end && *end == '\0') number = PyFloat_FromDouble(value);
  } else {
    const long long value = std::strtoll(literal.c_str(), &end, 10);
    if (end && *end == '\0') number = PyLong_FromLongLong(value);
  }
  // The empty check is needed because strtoll on "" stops at the terminator and would otherwise
  // yield 0.
  if (literal.empty() || !number) panic(cat("unsupported default ", literal, " in ", doc));
  return number;
}

const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text); }

void fill_defaults(const Params& p, PyObject** slots) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!slots[i]) slots[i] = p.defaults[i];
  }
}

void check_missing(const Params& p, PyObject** slots) {
  std::vector<std::string> missing;
  // Positional gaps are reported first; keyword-only ones are checked only when no positional one
  // is missing, so the shared list is empty again there.
  for (std::size_t i = 0; i < p.required_positional; ++i) {
    if (!slots[i]) missing.push_back(p.positional[i]);
  }
  if (!missing.empty()) {
    type_error(cat(p.full_name, " missing ", missing.size(), " required positional ",
                   missing.size() == 1 ? "argument" : "arguments", ": ", quoted_name_list(missing)));
  }
  for (std::size_t k = 0; k < p.keyword_only.size(); ++k) {
    if (p.keyword_required[k] && !slots[p.positional.size() + k]) missing.push_back(p.keyword_only[k]);
  }
  if (!missing.empty()) {
    type_error(cat(p.full_name, " missing ", missing.size(), " required keyword ",
                   missing.size() == 1 ? "argument" : "arguments", ": ", quoted_name_list(missing)));
  }
}

void check_positional_count(const Params& p, std::size_t nargs) {
  if (nargs <= p.positional.size()) return;
  // With (a, b=1) and three arguments the message reads "f() takes from 1 to 2 positional
  // arguments but 3 were given"; with (a, b) it reads "takes 2".
  if (p.required_positional == p.positional.size()) {
    type_error(cat(p.full_name, " takes ", p.positional.size(), " positional arguments but ", nargs, " ",
                   was_were(nargs), " given"));
  }
  type_error(cat(p.full_name, " takes from ", p.required_positional, " to ", p.positional.size(),
                 " positional arguments but ", nargs, " ", was_were(nargs), " given"));
}

// Puts one keyword argument into its slot.
void bind_keyword(const Params& p, PyObject* name, PyObject* value, PyObject** slots) {
  // SIZE_MAX marks "not found"; both loops stop at the first match, keyword-only names being tried
  // before positional ones.
  std::size_t slot = SIZE_MAX;
  if (PyUnicode_Check(name)) {
    for (std::size_t k = 0; k < p.keyword_only.size() && slot == SIZE_MAX; ++k) {
      if (PyUnicode_CompareWithASCIIString(name, p.keyword_only[k].c_str()) == 0) {
        slot = p.positional.size() + k;
      }
    }
    for (std::size_t i = 0; i < p.positional.size() && slot == SIZE_MAX; ++i) {
      if (PyUnicode_CompareWithASCIIString(name, p.positional[i].c_str()) == 0) slot = i;
    }
  }
  // A name that is not a str never matches and is reported through its str().
  if (slot == SIZE_MAX) {
    Ref text = Ref::check(PyObject_Str(name));
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!s) throw PythonError{};
    type_error(cat(p.full_name, " got an unexpected keyword argument '", std::string_view(s, len), "'"));
  }
  // A slot already filled, by a positional argument or an earlier keyword, means the argument was
  // given twice.
  if (slots[slot]) {
    type_error(cat(p.full_name, " got multiple values for argument '", p.name_at(slot), "'"));
  }
  slots[slot] = value;
}

}  // namespace

std::string Params::name_of(const char* doc) {
  const char* open = std::strchr(doc, '(');
  // The function name is everything before the first '(': "open($self, path)" gives "open".
  if (!open) panic(cat("text signature without parameters: ", doc));
  return std::string(doc, open);
}

Params Params::from_signature(const char* doc, const char* cls_name) {
  Params p;
  p.func_name = name_of(doc);
  p.cls_name = cls_name ? cls_name : "";
  bool keyword_only = false;
  std::vector<PyObject*> keyword_defaults;
  // Markers are skipped; a bare "*" switches every later parameter to keyword-only.
  for_each_param(param_list(doc), [&](std::string_view param) {
    if (is_marker(param)) return;
    if (param == "*") {
      keyword_only = true;
      return;
    }
    const auto eq = param.find('=');
    const bool has_default = eq != std::string_view::npos;
    std::string name(param.substr(0, eq));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string literal(has_default ? param.substr(eq + 1) : std::string_view());
    while (!literal.empty() && literal.front() == ' ') literal.erase(0, 1);
    PyObject* fallback = has_default ? default_object(literal, doc) : nullptr;
    if (keyword_only) {
      p.keyword_only.push_back(name);
      p.keyword_required.push_back(!has_default);
      keyword_defaults.push_back(fallback);
    } else {
      if (!has_default) {
        // A required positional after an optional one, as in "f(a=1, b)", cannot be bound by
        // position.
        if (p.required_positional != p.positional.size()) panic(cat("required after optional in ", doc));
        ++p.required_positional;
      }
      p.positional.push_back(name);
      p.defaults.push_back(fallback);
    }
  });
  // Keyword-only defaults go after all positional ones so that defaults[i] lines up with slot i.
  p.defaults.insert(p.defaults.end(), keyword_defaults.begin(), keyword_defaults.end());
  if (p.size() > kMaxParams) panic(cat("too many parameters in ", doc));
  // For cls_name "Session" and "open" this gives "Session.open" and the message prefix
  // "Session.open()".
  p.qualname = p.cls_name.empty() ? p.func_name : cat(p.cls_name, ".", p.func_name);
  p.full_name = cat(p.qualname, "()");
  return p;
}

std::size_t Params::count_of(const char* doc) {
  std::size_t n = 0;
  // Uses the same splitting and marker rules as from_signature without building anything: "$self,
  // a, /, b=1, *, c" counts 3.
  for_each_param(param_list(doc), [&](std::string_view param) { n += !is_marker(param) && param != "*"; });
  return n;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'", one gives "'a'".
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += cat("'", names[i], "'");
  }
  return out;
}

void bind_vectorcall(const Params& p, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                     PyObject** slots) {
  check_positional_count(p, nargs);
  // check_positional_count has bounded nargs by positional.size(), so args is read only where it
  // holds a positional value.
  for (std::size_t i = 0; i < p.size(); ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // The keyword values sit in args right after the nargs positional ones, in kwnames order.
      bind_keyword(p, PyTuple_GetItem(kwnames, k), args[nargs + static_cast<std::size_t>(k)], slots);
    }
  }
  check_missing(p, slots);
  fill_defaults(p, slots);
}

void bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // A null args tuple counts as no positional arguments.
  const std::size_t nargs = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
  check_positional_count(p, nargs);
  for (std::size_t i = 0; i < p.size(); ++i) {
    slots[i] = i < nargs ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }
  if (kwargs) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(p, key, value, slots);
  }
  check_missing(p, slots);
  fill_defaults(p, slots);
}

}  // namespace zz::py
