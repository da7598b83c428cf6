// The sync manifest as the VM stores it ("/workspace/.kestrun-sync-manifest.json"): one compact
// object with "version", "files", "symlinks" and "dirs", keys in byte order.
#pragma once

#include <string>
#include <string_view>

#include "components/core/prelude/workspace_port.hpp"
#include "platform/json/cursor.hpp"

namespace zz::workspace {

std::string manifest_json(const Manifest& m);

// All four keys required, in any order; other keys ignored; a key twice, a wrong type or trailing
// text refused. The sync treats a refusal as no manifest.
json::Read<Manifest> read_manifest_json(std::string_view text);

}  // namespace zz::workspace
