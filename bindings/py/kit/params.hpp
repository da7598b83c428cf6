// How a callable's parameters are described and how Python arguments are bound to them.
// A description is parsed once from the callable's text signature ("get($self, zizorir_id)",
// "run(command, *, env=None)"), so the signature users see and the binding can never disagree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bindings/py/kit/ref.hpp"

namespace zz::py {

inline constexpr std::size_t kMaxParams = 24;

struct Params {
  std::string func_name;
  std::string cls_name;  // empty for a module function
  std::vector<std::string> positional;
  std::vector<std::string> keyword_only;
  std::vector<bool> keyword_required;
  std::size_t required_positional = 0;
  std::string full_name;  // "ControlPlane.get()" or "preflight()"
  std::string qualname;   // "ControlPlane.get" or "preflight"
  // Per slot, the value a left-out argument takes: the literal written after "=" in the text
  // signature (a number, True, False or a quoted string), made once and kept until exit. Null
  // where the default is None or "...", and where the body tells "left out" apart itself.
  std::vector<PyObject*> defaults;

  // `doc` starts with the text signature: name, parenthesised parameters, then "\n--\n\n".
  // A parameter with "=" has a default; "*" starts the keyword-only ones; "$self" is skipped.
  static Params from_signature(const char* doc, const char* cls_name);
  // How many parameters that signature declares, without building the description.
  static std::size_t count_of(const char* doc);
  // The callable's name from the text signature at the start of `doc`.
  static std::string name_of(const char* doc);
  std::size_t size() const { return positional.size() + keyword_only.size(); }
  const std::string& name_at(std::size_t slot) const {
    return slot < positional.size() ? positional[slot] : keyword_only[slot - positional.size()];
  }
  // Forgets the literal default of `slot`: its body takes the left-out argument as such.
  void drop_default(std::size_t slot) { defaults[slot] = nullptr; }
};

// Fills `slots` (size() entries, borrowed references or null) from the vectorcall arguments and
// the literal defaults, or raises the TypeError of a missing, surplus, duplicate or unknown
// argument.
void bind_vectorcall(const Params& p, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                     PyObject** slots);
// The same for a constructor's argument tuple and keyword dict (either may be null).
void bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwargs, PyObject** slots);

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace zz::py
