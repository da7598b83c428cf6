// The name record of the VM a sandbox addresses: what `register` files and `for_sandbox` returns.
#pragma once

#include <string>

#include "components/app/sandbox/sandbox.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::names {

// The record naming the sandbox's VM, stamped by the client's clock, with the tunnel identity when
// the sandbox holds one and no egress posture. The caller holds the sandbox's lock. Precondition
// without a VM or without a session to take the agent token from; InvalidArg for a bad name.
Result<NameRecord> name_record_for_sandbox(const sandbox::Sandbox& sandbox, std::string name);

}  // namespace zz::names
