// `Detached` and `TeardownReport`: the records a sandbox hands out when it lets go of its VM.
#include "bindings/py/kit/dict.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/sandbox/sandbox.hpp"

namespace zz::py {
namespace {

using sandbox::Detached;
using sandbox::TeardownReport;

// Builds a new dict of all five fields. The region is flattened to its name string and
// `agent_token` is included in clear, unlike in the repr. Each `to_py` result is taken over with
// `Ref::steal` before `set_item` stores it.
Ref detached_to_dict(const Detached& d) {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "zizorir_id", Ref::steal(to_py(d.zizorir_id)));
  set_item(dict.get(), "endpoint", Ref::steal(to_py(d.endpoint)));
  set_item(dict.get(), "region", Ref::steal(to_py(std::string(region_name(d.region)))));
  set_item(dict.get(), "port", Ref::steal(to_py(d.port)));
  set_item(dict.get(), "agent_token", Ref::steal(to_py(d.agent_token)));
  return dict;
}

// `port` is cast to unsigned so it prints as a number whatever its integer type. The token is
// always replaced by `<redacted>`, never read.
std::string detached_repr(const Detached& d) {
  return codec::cat("Detached(zizorir_id=", repr_text(d.zizorir_id), ", endpoint=", repr_text(d.endpoint),
                    ", region=", repr_text(region_name(d.region)), ", port=", static_cast<unsigned>(d.port),
                    ", agent_token=<redacted>)");
}

// Every field is exposed through a read-only getter. `to_dict` is the one route that hands the
// token out in bulk, and the repr never shows it.
ZZ_DEFINITION void define_detached(ClassDef<Detached>& c) {
  c.doc("What another process needs to adopt a VM handed off by `Sandbox.detach()`.\n"
        "\n"
        "Pass the fields to `Sandbox.adopt(region, zizorir_id, endpoint, agent_token, port=port)`.\n"
        "`agent_token` is a credential: keep it (or the result of `to_dict`) in private encrypted\n"
        "storage; it is never shown in a repr.");
  c.getter<&Detached::zizorir_id>("zizorir_id", "The VM's identifier.");
  c.getter<&Detached::endpoint>("endpoint", "The HTTPS endpoint its daemon answers on.");
  c.getter<&Detached::region>("region", "The region the VM runs in.");
  c.getter<&Detached::port>("port", "The daemon port the endpoint's proxy tokens are minted for.");
  c.getter<&Detached::agent_token>("agent_token", "The bearer the VM's daemon accepts.");
  c.method<&detached_to_dict>(
      "to_dict($self)\n--\n\n"
      "Every field, token included, as a JSON-safe dict for a private store.");
  c.repr<&detached_repr>();
}

// Gives None when the report holds no lifecycle state. Otherwise it gives the core's name for that
// state, so the getter and `to_dict` give the same text.
std::optional<std::string> report_lifecycle(const TeardownReport& r) {
  if (!r.lifecycle) return std::nullopt;
  return std::string(control::zizorir_state_name(*r.lifecycle));
}

// Keys are the camelCase wire names, not the snake_case getter names. `leaked` is computed by the
// report's method at the moment of the call and stored as a plain value.
Ref teardown_report_to_dict(const TeardownReport& r) {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "terminateAccepted", Ref::steal(to_py(r.terminate_accepted)));
  set_item(dict.get(), "imageDeleted", Ref::steal(to_py(r.image_deleted)));
  set_item(dict.get(), "lifecycle", Ref::steal(to_py(report_lifecycle(r))));
  set_item(dict.get(), "undeleted", Ref::steal(to_py(r.undeleted)));
  set_item(dict.get(), "failures", Ref::steal(to_py(r.failures)));
  set_item(dict.get(), "leaked", Ref::steal(to_py(r.leaked())));
  return dict;
}

// Shows only three fields. `undeleted` is joined by hand: two identifiers a and b give `[<repr of
// a>, <repr of b>]`, and an empty list gives `[]`.
std::string teardown_report_repr(const TeardownReport& r) {
  std::string undeleted = "[";
  for (std::size_t i = 0; i < r.undeleted.size(); ++i) {
    if (i) undeleted += ", ";
    undeleted += repr_text(r.undeleted[i]);
  }
  undeleted += "]";
  return codec::cat("TeardownReport(terminate_accepted=", repr_bool_lower(r.terminate_accepted),
                    ", leaked=", repr_bool_lower(r.leaked()), ", undeleted=", undeleted, ")");
}

// All getters are read-only. `lifecycle` goes through `report_lifecycle` rather than the raw
// field, so Python sees a string or None.
ZZ_DEFINITION void define_report(ClassDef<TeardownReport>& c) {
  c.doc("What a teardown did and what it left behind, returned rather than raised.");
  c.getter<&TeardownReport::terminate_accepted>("terminate_accepted", "The service accepted `TerminateZizorir`.");
  c.getter<&TeardownReport::image_deleted>("image_deleted",
      "None when no deletion was asked for; whether the image was deleted otherwise.");
  c.getter<&report_lifecycle>("lifecycle",
      "The sandbox's lifecycle when the teardown finished: commonly \"TERMINATING\" rather than\n"
      "\"TERMINATED\", because the default teardown does not wait; `wait_for_terminated=True`\n"
      "observes it.");
  c.getter<&TeardownReport::undeleted>("undeleted",
      "Identifiers rather than a boolean, because a leak nobody can name is a leak nobody can\n"
      "clean up. Two things land here: a delete that was attempted and failed, and the build\n"
      "log group.");
  c.getter<&TeardownReport::failures>("failures", "Every swallowed failure as a sentence, in the order hit.");
  c.getter<&TeardownReport::leaked>("leaked", "Something asked to be gone still exists.");
  c.method<&teardown_report_to_dict>("to_dict($self)\n--\n\nThe report's fields under their wire names.");
  c.repr<&teardown_report_repr>();
}

}  // namespace

// Each record type gets its own definition function. These two specializations are what
// `register_sandbox` reaches when it adds the classes.
PyTypeObject* PyClass<Detached>::make_type() { return class_type<Detached>(define_detached); }
PyTypeObject* PyClass<TeardownReport>::make_type() { return class_type<TeardownReport>(define_report); }

}  // namespace zz::py
