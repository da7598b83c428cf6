// The egress posture a launch would get, without launching: a harness decides before a build
// whether a no-network task is satisfiable.
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/sandbox/sandbox.hpp"
#include "components/app/control/model/connector.hpp"

namespace zz::py {
namespace {

// A `connectors` value of None becomes an empty list, so omitting it and passing `[]` resolve the
// same. A refusal from `resolve_egress` is returned unchanged through `ZZ_ASSIGN`. On success only
// the posture's name leaves this function.
Result<std::string> egress_posture_for(bool egress, std::optional<std::vector<std::string>> connectors,
                                       bool deny_egress, std::optional<Region> region) {
  ZZ_ASSIGN(auto posture, control::resolve_egress(egress, connectors.value_or(std::vector<std::string>{}),
                                                  deny_egress, region));
  return std::string(control::egress_posture_name(posture));
}

}  // namespace

// Adds the sandbox group's seven classes and one module function to the registrar. `Detached` and
// `TeardownReport` take their type objects from the `make_type` definitions in `detached.cpp`.
ZZ_DEFINITION void register_sandbox(Registrar& r) {
  r.add_class<images::BaseImage>();
  r.add_class<sandbox::Detached>();
  r.add_class<images::EnsuredImage>();
  r.add_class<images::BuiltImage>();
  r.add_class<control::ManagedZizorirImageVersionWire>();
  r.add_class<SandboxHandle>();
  r.add_class<sandbox::TeardownReport>();
  // In the signature line, `*` makes `region` keyword-only. The text before `--` follows CPython's
  // text-signature form, which supplies the function's shown signature.
  r.add_function(function_def<&egress_posture_for>(
      "egress_posture_for(egress=False, connectors=None, deny_egress=False, *, region=None)\n--\n\n"
      "The egress posture a launch with these options would get, as one of four words.\n"
      "\n"
      "\"open\": egress=True puts the managed INTERNET_EGRESS connector on the launch.\n"
      "\"unsealed\": omitting `egress` does not block outbound traffic.\n"
      "\"best-effort\": deny_egress=True only points the guest's proxy variables at a black hole,\n"
      "which a workload can bypass.\n"
      "\"sealed\": network isolation, the only one of the four; no option answers it, since it needs\n"
      "a VPC egress connector and VPC routing without an internet or NAT gateway, verified apart.\n"
      "\n"
      "Options the launch would refuse raise the launch's own `InvalidArgError`. Without a `region`,\n"
      "each connector ARN is checked against the region it names. No client is built and nothing\n"
      "is sent."));
}

}  // namespace zz::py
