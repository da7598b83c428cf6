// The artifacts-glob dialect of directory downloads, matched against whole member paths: `*` matches
// any run of characters, "/" included; `?` any one character; `[...]` a class (ranges, negated by a
// leading `!` or `^`); `{a,b}` alternatives, nested or not; `**` as a whole path component matches
// zero or more components; a backslash escapes the next character. Matching runs over the pattern's
// states side by side, so its time is linear in the path for a given pattern, never exponential.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.hpp"
#include "platform/glob/glob.hpp"

namespace zz::glob {

struct WorkspaceGlobStep {
  enum class Kind { Char, AnyChar, Class, Star, Skip };
  Kind kind = Kind::Char;
  char32_t ch = 0;                // Char
  std::vector<CharRange> ranges;  // Class
  bool negated = false;           // Class
  std::size_t skip_to = 0;        // Skip: the step reached without consuming anything
};

// One pattern: each brace alternative compiled to its own steps.
struct WorkspaceGlob {
  std::vector<std::vector<WorkspaceGlobStep>> alternatives;
};

// Braces expanding to more alternatives than this are refused rather than multiplied out.
inline constexpr std::size_t kWorkspaceGlobAlternatives = 1024;

// The compiled pattern, or why it is refused ("a `[` is never closed", ...).
Expected<WorkspaceGlob, std::string> compile_workspace_glob(std::string_view pattern);

// Whether the pattern matches the whole path (UTF-8; an ill-formed byte reads as U+FFFD).
bool workspace_glob_match(const WorkspaceGlob& glob, std::string_view path);

// Whether any of the patterns matches; none selects nothing.
bool workspace_globs_match(const std::vector<WorkspaceGlob>& globs, std::string_view path);

}  // namespace zz::glob
