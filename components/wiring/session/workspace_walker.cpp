#include "components/wiring/session/workspace_walker.hpp"

#include "components/edges/workspace/fs_workspace.hpp"

namespace zz {

// It holds nothing, so one instance serves every caller.
std::shared_ptr<const WorkspaceWalker> system_workspace_walker() {
  static const std::shared_ptr<const WorkspaceWalker> walker = std::make_shared<edges::FsWorkspace>();
  return walker;
}

}  // namespace zz
