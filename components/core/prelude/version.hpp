// The version of the client core: what `__version__` and `core_version()` report, and the daemon
// release that provisioning defaults to (the one this core is proven against).
#pragma once

#include <string_view>

namespace zz {

inline constexpr std::string_view kCoreVersion = "1.1.1";

}  // namespace zz
