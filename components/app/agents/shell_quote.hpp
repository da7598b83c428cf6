// Text placed on a POSIX shell command line as one word.
#pragma once

#include <string>
#include <string_view>

namespace zz::agents {

// The text in single quotes, each single quote inside written as '\'' (close, escaped quote,
// reopen). Nothing else changes: inside single quotes the shell reads every byte literally.
std::string shell_single_quote(std::string_view text);

}  // namespace zz::agents
