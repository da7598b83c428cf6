#pragma once

#include "bindings/py/agents/agents.hpp"

namespace zz::py {

// Adds the image methods to the AgentVm class: `dockerfile`, `image_name`, `build_artifact`, and
// `find_image`, `build_image`, `ensure_image` with their awaitable twins.
void define_agent_vm_images(ClassDef<AgentVmHandle>& c);

}  // namespace zz::py
