// The two hook-timeout families. They are distinct classes so that a build method's
// `run_hook_timeout` cannot be handed a build-hook timeout: their ceilings are 60x apart.
#include <string>

#include "bindings/py/images/image_classes.hpp"

namespace zz::py {
namespace {

using control::BuildHookTimeout;
using control::RunHookTimeout;

template <class Timeout>
std::string str_of(const Timeout& t) {
  return codec::cat(std::to_string(t.seconds()), "s");
}

Result<RunHookTimeout> make_run(std::uint32_t seconds) { return control::run_hook_timeout(seconds); }
std::string repr_run(const RunHookTimeout& t) { return codec::cat("RunHookTimeout(", std::to_string(t.seconds()), ")"); }

void define_run(ClassDef<RunHookTimeout>& c) {
  c.doc("RunHookTimeout(seconds)\n--\n\n"
        "A timeout for the `run`, `resume`, `suspend` or `terminate` hook: 1 to 60 seconds.");
  c.constructor<&make_run>();
  c.class_int("MAX_SECS", RunHookTimeout::MAX_SECS);
  c.getter<&RunHookTimeout::seconds>("seconds", "The timeout in seconds.");
  c.str<&str_of<RunHookTimeout>>();
  c.repr<&repr_run>();
}

Result<BuildHookTimeout> make_build(std::uint32_t seconds) { return control::build_hook_timeout(seconds); }
std::string repr_build(const BuildHookTimeout& t) {
  return codec::cat("BuildHookTimeout(", std::to_string(t.seconds()), ")");
}

void define_build(ClassDef<BuildHookTimeout>& c) {
  c.doc("BuildHookTimeout(seconds)\n--\n\n"
        "A timeout for the `ready` or `validate` image-build hook: 1 to 3600 seconds.");
  c.constructor<&make_build>();
  c.class_int("MAX_SECS", BuildHookTimeout::MAX_SECS);
  c.getter<&BuildHookTimeout::seconds>("seconds", "The timeout in seconds.");
  c.str<&str_of<BuildHookTimeout>>();
  c.repr<&repr_build>();
}

}  // namespace

PyTypeObject* PyClass<RunHookTimeout>::type() { return class_type<RunHookTimeout>(define_run); }
PyTypeObject* PyClass<BuildHookTimeout>::type() { return class_type<BuildHookTimeout>(define_build); }

void register_hook_timeouts(Registrar& r) {
  r.add_class<BuildHookTimeout>();
  r.add_class<RunHookTimeout>();
}

}  // namespace zz::py
