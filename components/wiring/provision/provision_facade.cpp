/*
 * Provisions the daemon binary through the system provisioning adapter, bound to the optional
 * interruption, and discards each progress line with an empty callback.
 */
#include "components/wiring/provision/provision_facade.hpp"

#include "components/edges/provision/system_provision.hpp"

namespace zz {

Result<provision::ProvisionedRidivo> provision_ridivo_quietly(provision::ProvisionArgs args,
                                                              const rt::Interruption* interruption) {
  edges::SystemProvision system(interruption);
  return provision::provision_ridivo_binary(system, std::move(args), [](std::string_view) {});
}

}  // namespace zz
