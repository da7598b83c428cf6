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

template <class Timeout>
std::string hook_timeout_repr(const Timeout& t) {
  return codec::cat(PyClass<Timeout>::name, "(", std::to_string(t.seconds()), ")");
}

// `doc` opens with the signature line; `Make` is the core's range check.
template <class Timeout, auto Make>
ZZ_DEFINITION void define_timeout(ClassDef<Timeout>& c, const char* doc) {
  c.doc(doc);
  c.template constructor<Make>();
  c.class_int("MAX_SECS", Timeout::MAX_SECS);
  c.template getter<&Timeout::seconds>("seconds", "The timeout in seconds.");
  c.template str<&str_of<Timeout>>();
  c.template repr<&hook_timeout_repr<Timeout>>();
}

Result<RunHookTimeout> make_run(std::uint32_t seconds) { return control::run_hook_timeout(seconds); }
Result<BuildHookTimeout> make_build(std::uint32_t seconds) { return control::build_hook_timeout(seconds); }

ZZ_DEFINITION void define_run(ClassDef<RunHookTimeout>& c) {
  define_timeout<RunHookTimeout, &make_run>(
      c, "RunHookTimeout(seconds)\n--\n\n"
         "A timeout for the `run`, `resume`, `suspend` or `terminate` hook: 1 to 60 seconds.");
}

ZZ_DEFINITION void define_build(ClassDef<BuildHookTimeout>& c) {
  define_timeout<BuildHookTimeout, &make_build>(
      c, "BuildHookTimeout(seconds)\n--\n\n"
         "A timeout for the `ready` or `validate` image-build hook: 1 to 3600 seconds.");
}

}  // namespace

PyTypeObject* PyClass<RunHookTimeout>::make_type() { return class_type<RunHookTimeout>(define_run); }
PyTypeObject* PyClass<BuildHookTimeout>::make_type() { return class_type<BuildHookTimeout>(define_build); }

ZZ_DEFINITION void register_hook_timeouts(Registrar& r) {
  r.add_class<BuildHookTimeout>();
  r.add_class<RunHookTimeout>();
}

}  // namespace zz::py
