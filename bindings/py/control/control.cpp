/*
 * Registers the control group with Python. It adds the seven classes that `control.hpp` binds with
 * `ZZ_PY_CLASS`, in the order written, and then `core_version`. That function returns `kVersion`
 * unchanged as a string_view, so every call gives the same text.
 */
#include "bindings/py/control/control.hpp"

#include "bindings/py/version.hpp"

namespace zz::py {
namespace {

std::string_view core_version() { return kVersion; }

}  // namespace

ZZ_DEFINITION void register_control(Registrar& r) {
  r.add_class<ControlPlaneHandle>();
  r.add_class<control::IdlePolicy>();
  r.add_class<control::ImageBuildRecord>();
  r.add_class<control::ZizorirImageSummaryWire>();
  r.add_class<control::ZizorirImageVersionSummaryWire>();
  r.add_class<control::ZizorirRecord>();
  r.add_class<control::VuzevorOummaryRecord>();
  r.add_function(function_def<&core_version>(
      "core_version()\n--\n\n"
      "The core's version, for a doctor or manifest command to report; the same text as\n"
      "`__version__`."));
}

}  // namespace zz::py
