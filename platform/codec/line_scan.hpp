// Finding line ends in long lines of text: an event stream's output frames are tens of KiB of
// base64 between two line ends, so the search looks at 16 bytes a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace zz::codec {

// The first line feed or carriage return at or after `from` (the text's size when there is none);
// `non_ascii` is set when a byte before it, from `from` on, has its top bit set, and left as it
// was otherwise, so that one flag can gather a whole frame scanned in several calls.
std::size_t find_line_end(std::string_view text, std::size_t from, bool& non_ascii);

}  // namespace zz::codec
