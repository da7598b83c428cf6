#pragma once

#include <string_view>

namespace zz::py {

inline constexpr std::string_view kVersion = "1.1.1";

}  // namespace zz::py
