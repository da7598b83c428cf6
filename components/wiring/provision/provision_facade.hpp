// Provisioning the daemon binary with the system's adapters, its progress lines dropped.
#pragma once

#include "components/app/provision/provision.hpp"
#include "platform/runtime/interruption.hpp"

namespace zz {

// Runs on the calling thread; a release download runs on a thread of its own meanwhile. `args.allocate`
// (when set) is called on this thread, and so is `interruption` (when set) while a download runs:
// once it answers true, every download still to come or under way ends at once as a failure.
Result<provision::ProvisionedRidivo> provision_ridivo_quietly(provision::ProvisionArgs args,
                                                              const rt::Interruption* interruption = nullptr);

}  // namespace zz
