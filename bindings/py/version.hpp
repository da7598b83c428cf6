/*
 * Re-exports the core version string as the Python bindings' version.
 */
#pragma once

#include <string_view>

#include "components/core/prelude/version.hpp"

namespace zz::py {

inline constexpr std::string_view kVersion = kCoreVersion;

}  // namespace zz::py
