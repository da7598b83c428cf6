/*
 * Registers only `core_version` with Python, a function that returns `kVersion`, the text
 * `__version__` also carries, unchanged.
 */
#include "bindings/py/control.hpp"

#include "bindings/py/version.hpp"

namespace zz::py {
namespace {

std::string_view core_version() { return kVersion; }

}  // namespace

void register_control(Registrar& r) {
  r.add_function(function_def<&core_version>(
      "core_version()\n--\n\n"
      "The core's version, for a doctor or manifest command to report; the same text as\n"
      "`__version__`."));
}

}  // namespace zz::py
