#include "bindings/py/kit/class.hpp"

namespace zz::py {

bool g_registering = false;

const char* twin_doc(const char* method_doc, const char* text) {
  const char* open = std::strchr(method_doc, '(');
  const char* end = open ? std::strstr(open, ")\n--\n\n") : nullptr;
  if (!end) panic(codec::cat("text signature must end with \")\\n--\\n\\n\": ", method_doc));
  auto* doc = new std::string(method_doc, open);
  *doc += "_async";
  doc->append(open, end + 6);  // through ")\n--\n\n"
  *doc += text;
  return doc->c_str();
}

void type_creation_failed(const char* name) {
  if (g_registering) throw PythonError{};
  PyErr_Print();
  panic(codec::cat("failed to create type object for `", name, "`"));
}

}  // namespace zz::py
