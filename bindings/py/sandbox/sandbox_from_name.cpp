// `Sandbox.from_name`: adopting the VM a `NameRegistry` names.
#include "bindings/py/sandbox/sandbox_from_name.hpp"

#include "bindings/py/names/names.hpp"
#include "bindings/py/region.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox_ops.hpp"

namespace zz::py {
namespace {

// The registry handle is taken by value, so the awaitable twin keeps its own reference to it while
// it runs. The registry's store is then moved into `from_name_op` with the name, region and
// optional port.
boost::asio::awaitable<Result<SandboxHandle>> sandbox_from_name_body(Region region, std::string name,
                                                             NameRegistryHandle registry,
                                                             std::optional<std::uint16_t> port) {
  return from_name_op(std::move(region), std::move(name), std::move(registry.store), port);
}

}  // namespace

// This adds a blocking static method and an awaitable twin on the same body, the twin with
// `OnCancel::Abort`, because nothing has been adopted until it finishes.
ZZ_DEFINITION void define_from_name(ClassDef<SandboxHandle>& c) {
  c.static_method<&sandbox_from_name_body>(
      "from_name(region, name, registry, *, port=None)\n--\n\n"
      "Adopts the VM registered as `name` in `registry`.\n"
      "\n"
      "`region` must match the record's, since an id from another region addresses nothing\n"
      "here. The record's tunnel identity, when it carries one, becomes `tunnel_identity`.");
  c.static_awaitable<&sandbox_from_name_body, OnCancel::Abort>(
      "from_name_async(region, name, registry, *, port=None)\n--\n\n"
      "The awaitable twin of `from_name`; it holds its own reference to the registry.");
}

}  // namespace zz::py

