// `preflight` and its report: whether a launch could proceed, as lines a caller reads rather than
// exceptions it catches. The report's dicts keep the order their lines are read in.
#include "bindings/py/preflight/preflight.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bindings/py/kit/dict.hpp"
#include "bindings/py/kit/repr.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "components/wiring/preflight/preflight_facade.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using preflight::PreflightCheck;
using preflight::PreflightReport;

// Builds a new dict whose keys are inserted in the order the `to_dict` docstring lists, an order
// Python dicts keep; each value is converted by `to_py` and handed over as a new reference.
Ref check_to_dict(const PreflightCheck& c) {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "name", Ref::steal(to_py(c.name)));
  set_item(dict.get(), "ok", Ref::steal(to_py(c.ok)));
  set_item(dict.get(), "fatal", Ref::steal(to_py(c.fatal)));
  set_item(dict.get(), "ran", Ref::steal(to_py(c.ran)));
  set_item(dict.get(), "detail", Ref::steal(to_py(c.detail)));
  set_item(dict.get(), "remedy", Ref::steal(to_py(c.remedy)));
  return dict;
}

// Shows only name, ok, fatal and ran; detail and remedy are left to their getters and to
// `to_dict`.
std::string check_repr(const PreflightCheck& c) {
  return codec::cat("PreflightCheck(name=", repr_text(c.name), ", ok=", repr_bool_py(c.ok),
                    ", fatal=", repr_bool_py(c.fatal), ", ran=", repr_bool_py(c.ran), ")");
}

// Every getter reads a field of the check directly; `to_dict` and the repr are the only computed
// members.
ZZ_DEFINITION void define_check(ClassDef<PreflightCheck>& c) {
  c.doc("One line of a preflight report: what a check found and what to do about a failure.");
  c.getter<&PreflightCheck::name>("name", "\"region\", \"credentials\" or \"service\".");
  c.getter<&PreflightCheck::ok>("ok", "Whether the check passed.");
  c.getter<&PreflightCheck::fatal>(
      "fatal", "Whether a failure of this check fails the report; false only for the advice on\n"
               "an unlisted region.");
  c.getter<&PreflightCheck::ran>(
      "ran", "False when an earlier check's failure kept this one from running (and from\n"
             "calling the service).");
  c.getter<&PreflightCheck::detail>("detail", "What the check found.");
  c.getter<&PreflightCheck::remedy>("remedy", "What to do about a failure; empty on a pass.");
  c.method<&check_to_dict>(
      "to_dict($self)\n--\n\nThe line as a dict: name, ok, fatal, ran, detail, remedy, in this order.");
  c.repr<&check_repr>();
}

// `ok` is computed by the report rather than stored, so its getter goes through this free
// function.
bool report_ok(const PreflightReport& r) { return r.ok(); }
// An unresolved region becomes None; otherwise the region is answered by its name text from
// `region_name`, copied into a string the getter owns.
std::optional<std::string> report_region(const PreflightReport& r) {
  if (!r.region) return std::nullopt;
  return std::string(region_name(*r.region));
}

// Scans the checks in order and answers a copy of the first whose name equals `name` exactly, so a
// name that differs in case, or one no check carries, answers None.
std::optional<PreflightCheck> check_named(const PreflightReport& self, std::string name) {
  for (const PreflightCheck& c : self.checks) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

// Nests one dict per check from `check_to_dict`, in report order. `PyList_Append` takes its own
// reference, so each temporary dict's reference is released after its append; a negative result
// means a Python error is already set, which `PythonError` carries out.
Ref preflight_report_to_dict(const PreflightReport& r) {
  Ref dict = Ref::check(PyDict_New());
  set_item(dict.get(), "ok", Ref::steal(to_py(r.ok())));
  set_item(dict.get(), "region", Ref::steal(to_py(report_region(r))));
  Ref checks = Ref::check(PyList_New(0));
  for (const PreflightCheck& c : r.checks) {
    if (PyList_Append(checks.get(), check_to_dict(c).get()) < 0) throw PythonError{};
  }
  set_item(dict.get(), "checks", std::move(checks));
  return dict;
}

// Lists the check names only, joined by ", " with nothing before the first, so a report of three
// checks reads checks=[ then the three name reprs separated by commas, then ].
std::string preflight_report_repr(const PreflightReport& r) {
  std::string names;
  for (const PreflightCheck& c : r.checks) {
    if (!names.empty()) names.append(", ");
    names.append(repr_text(c.name));
  }
  const std::optional<std::string> region = report_region(r);
  return codec::cat("PreflightReport(ok=", repr_bool_py(r.ok()),
                    ", region=", repr_optional(region, [](const std::string& n) { return repr_text(n); }),
                    ", checks=[", names, "])");
}

// `ok` and `region` come from the free functions above; `checks` reads the vector field and
// `check` searches it.
ZZ_DEFINITION void define_report(ClassDef<PreflightReport>& c) {
  c.doc("What `preflight` found: three checks, \"region\", \"credentials\" and \"service\", in order.");
  c.getter<&report_ok>("ok", "True when no fatal check failed; a check that did not run counts as failed.");
  c.getter<&report_region>("region", "The region checked, by name, or None when none resolved.");
  c.getter<&PreflightReport::checks>("checks", "The three checks, in order, as a new list.");
  c.method<&check_named>("check($self, name)\n--\n\nThe check called `name`, or None.");
  c.method<&preflight_report_to_dict>(
      "to_dict($self)\n--\n\nThe report as a dict: ok, region (a name or None), checks (their dicts), in this order.");
  c.repr<&preflight_report_repr>();
}

// Same body as `preflight_async`: the two differ only in how `register_preflight` wraps them, as a
// blocking function or as an awaitable.
asio::awaitable<PreflightReport> preflight(std::optional<Region> region) {
  return run_system_preflight(std::move(region));
}
asio::awaitable<PreflightReport> preflight_async(std::optional<Region> region) {
  return run_system_preflight(std::move(region));
}

}  // namespace

// Each Python type is built from its definition function above.
PyTypeObject* PyClass<PreflightCheck>::make_type() { return class_type<PreflightCheck>(define_check); }
PyTypeObject* PyClass<PreflightReport>::make_type() { return class_type<PreflightReport>(define_report); }

// Both classes are added before the two functions that answer them.
ZZ_DEFINITION void register_preflight(Registrar& r) {
  r.add_class<PreflightCheck>();
  r.add_class<PreflightReport>();
  r.add_function(function_def<&preflight>(
      "preflight(region=None)\n--\n\n"
      "Whether a launch could proceed in `region`, before any work is queued.\n"
      "\n"
      "Three checks, in order: the region (without one, $AWS_REGION, else\n"
      "$AWS_DEFAULT_REGION, else us-east-1; an unknown name from the environment is refused),\n"
      "the default credential chain, and one free, read-only `ListManagedZizorirImages` call,\n"
      "which is the evidence that the endpoint speaks this client's API version. A check\n"
      "after a failure makes no call. Nothing found is raised: read the report's `ok`. Roles,\n"
      "the artifact bucket, quotas and network connectors are not checked."));
  // The awaitable form is registered with `OnCancel::Abort`, as `ExecProcess.wait_async` is,
  // rather than the `OnCancel::Detach` the provisioning twins use.
  r.add_function(awaitable_function_def<&preflight_async, OnCancel::Abort>(
      "preflight_async(region=None)\n--\n\nThe awaitable twin of `preflight`."));
}

}  // namespace zz::py
