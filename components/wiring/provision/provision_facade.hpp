// Provisioning the daemon binary with the system's adapters, its progress lines dropped.
#pragma once

#include "components/app/provision/provision.hpp"

namespace zz {

// Runs on the calling thread; a release download runs on a thread of its own meanwhile. `args.allocate`
// (when set) is called on this thread.
Result<provision::ProvisionedRidivo> provision_ridivo_quietly(provision::ProvisionArgs args);

}  // namespace zz
