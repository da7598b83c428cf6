/*
 * Turns one normalized pattern, read as Unicode code points, into GlobToken values in a single
 * left-to-right scan. It returns a message instead for an unclosed class, a class that ends in an
 * escape, or a backwards range. Small helpers build bare and literal tokens and re-encode a code
 * point as UTF-8 for those messages.
 */
#include <cstdio>

#include "platform/glob/glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Kind = GlobToken::Kind;

GlobToken token_of(Kind kind) {
  GlobToken t;
  t.kind = kind;
  return t;
}

GlobToken literal(char32_t c) {
  GlobToken t;
  t.literal = c;
  return t;
}

std::string utf8_of(char32_t c) {
  std::string out;
  json::append_utf8(out, c);
  return out;
}

}  // namespace

Expected<std::vector<GlobToken>, std::string> compile_glob(std::string_view pattern) {
  const std::u32string p = json::utf8_code_points(pattern);
  std::vector<GlobToken> tokens;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char32_t c = p[i++];
    if (c == U'*') {
      if (i < n && p[i] == U'*') {
        ++i;
        if (i < n && p[i] == U'/') ++i;
        tokens.push_back(token_of(i == n ? Kind::DoubleStarAtEnd : Kind::DoubleStar));
      } else {
        tokens.push_back(token_of(Kind::Star));
      }
    } else if (c == U'?') {
      tokens.push_back(token_of(Kind::AnyChar));
    } else if (c == U'\\') {
      // A trailing backslash with nothing to escape stays a literal backslash.
      tokens.push_back(literal(i < n ? p[i++] : U'\\'));
    } else if (c == U'[') {
      GlobToken cls = token_of(Kind::Class);
      if (i < n && p[i] == U'^') {
        cls.negated = true;
        ++i;
      }
      for (;;) {
        if (i == n) return unexpected(std::string("a `[` is never closed"));
        char32_t first = p[i++];
        if (first == U'\\') {
          if (i == n) return unexpected(std::string("a class ends in an escape"));
          first = p[i++];
        } else if (first == U']' && !cls.ranges.empty()) {
          break;
        }
        char32_t last = first;
        // A `-` right before the closing `]` does not start a range: "[a-]" holds `a` and `-`.
        if (i + 1 < n && p[i] == U'-' && p[i + 1] != U']') {
          i += 1;
          last = p[i++];
          if (last == U'\\') {
            if (i == n) return unexpected(std::string("a class ends in an escape"));
            last = p[i++];
          }
          if (last < first) {
            return unexpected("the class range " + utf8_of(first) + "-" + utf8_of(last) + " runs backwards");
          }
        }
        cls.ranges.push_back({first, last});
      }
      tokens.push_back(std::move(cls));
    } else {
      tokens.push_back(literal(c));
    }
  }
  return tokens;
}

}  // namespace zz::glob
