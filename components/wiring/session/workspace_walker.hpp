// The workspace walker the system uses: the local file system's.
#pragma once

#include <memory>

#include "components/core/prelude/workspace_port.hpp"

namespace zz {

std::shared_ptr<const WorkspaceWalker> system_workspace_walker();

}  // namespace zz
