// Unicode white space: the code points with the White_Space property, as UTF-8.
#pragma once

#include <string_view>

namespace zz::codec {

// Leading and trailing Unicode white space removed (tabs, line ends, spaces, no-break and
// ideographic spaces, the line and paragraph separators, ...).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zz::codec
