// The .dockerignore dialect: patterns anchored at the context root, matched against `/`-separated
// relative names, character by character (Unicode scalar values, never bytes). `*` and `?` stay
// within one segment, `**` crosses segments, a bracket class may match `/`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.hpp"

namespace zz::glob {

struct CharRange {
  char32_t first;
  char32_t last;  // inclusive
};

struct GlobToken {
  enum class Kind { Literal, Star, AnyChar, Class, DoubleStar, DoubleStarAtEnd };
  Kind kind = Kind::Literal;
  char32_t literal = 0;            // Literal
  std::vector<CharRange> ranges;   // Class
  bool negated = false;            // Class

  // Whether a Class token takes `c`.
  bool class_holds(char32_t c) const {
    bool member = false;
    for (const CharRange& r : ranges) {
      if (c >= r.first && c <= r.last) {
        member = true;
        break;
      }
    }
    return member != negated;
  }
};

struct IgnorePattern {
  std::vector<GlobToken> tokens;
  bool exception = false;  // a line that began with "!"
};

// One normalized pattern's tokens, or the refusal ("a `[` is never closed", ...).
Expected<std::vector<GlobToken>, std::string> compile_glob(std::string_view pattern);

// Segments folded: "" and "." dropped, ".." removes the segment before it (a rooted pattern drops a
// leading ".."); an empty result is "/" when rooted, "." otherwise (both match no entry).
std::string normalize_ignore_pattern(std::string_view pattern);

// Every pattern of an ignore file's text, in file order, or the first refused line's message. A
// byte order mark opening the text is dropped, as docker drops it.
Expected<std::vector<IgnorePattern>, std::string> read_ignore_patterns(std::string_view text);

// Whether the tokens match the whole path (valid UTF-8). Its stack depth does not grow with the
// pattern or the path.
bool glob_match(const std::vector<GlobToken>& tokens, std::string_view path);

// The decision for one relative name, pattern by pattern: each pattern that matches the name or one
// of its ancestor directories sets the answer (true for a plain pattern, false for an exception); the
// last match decides. A walk decides many names through an IgnoreMatcher, which answers the same.
bool excluded_by(const std::vector<IgnorePattern>& patterns, std::string_view relative_name);

// Whether any pattern is an exception, which may re-include something below an excluded directory.
bool has_exception(const std::vector<IgnorePattern>& patterns);

}  // namespace zz::glob
