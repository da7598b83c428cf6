/*
 * Builds the docstrings of `_async` twins from a method's or class's text signature, and decides
 * how a failed type creation ends. Each docstring is heap-allocated and never freed, since method
 * tables keep pointing at it.
 */
#include "bindings/py/kit/class.hpp"

namespace zz::py {

bool g_registering = false;

namespace {

// The signature block "(params)\n--\n\n" at the first "(" of `doc`, or a panic naming `doc`.
std::string_view signature_block(const char* doc) {
  const char* open = std::strchr(doc, '(');
  const char* end = open ? std::strstr(open, ")\n--\n\n") : nullptr;
  if (!end) panic(codec::cat("text signature must end with \")\\n--\\n\\n\": ", doc));
  // The 6 counts ")\n--\n\n", so for "get(a)\n--\n\nDoc" the block is "(a)\n--\n\n".
  return std::string_view(open, static_cast<std::size_t>(end + 6 - open));
}

const char* kept_doc(std::string name, std::string_view block, std::string_view whose, const char* more) {
  auto* doc = new std::string(std::move(name));
  *doc += block;
  *doc += codec::cat("The awaitable twin of `", whose, "`.");
  if (more) *doc += codec::cat(" ", more);
  return doc->c_str();
}

}  // namespace

const char* twin_doc(const char* method_doc, const char* more) {
  const std::string_view block = signature_block(method_doc);
  // The name is everything before the block's "(".
  const std::string name(method_doc, block.data());
  return kept_doc(name + "_async", block, name, more);
}

const char* constructor_twin_doc(const char* class_doc, const char* more) {
  const std::string_view block = signature_block(class_doc);
  // Dropping the block's last 5 characters ("\n--\n\n") leaves "Name(params)" for the sentence.
  const std::string_view call(class_doc, static_cast<std::size_t>(block.data() - class_doc) + block.size() - 5);
  return kept_doc("create_async", block, call, more);
}

void type_creation_failed(const char* name) {
  // During import, the pending Python error fails the import instead of panicking.
  if (g_registering) throw PythonError{};
  PyErr_Print();
  panic(codec::cat("failed to create type object for `", name, "`"));
}

}  // namespace zz::py
