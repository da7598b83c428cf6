// Finding a file's entry in a release's SHA256SUMS text, as checksum tools write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zz::provision {

// The digest of the first line naming `file` (leading "*" binary-mode markers removed), turned to
// lowercase but otherwise unexamined; None when no line names it. Lines end at a line feed (a
// carriage return before it is dropped) and split at runs of Unicode whitespace; lines with fewer
// than two tokens are skipped.
std::optional<std::string> find_checksum_entry(std::string_view sums, std::string_view file);

}  // namespace zz::provision
