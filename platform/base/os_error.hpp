// The operating system's description of an errno value ("No such file or directory").
#pragma once

#include <string>
#include <system_error>

namespace zz {

inline std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace zz
