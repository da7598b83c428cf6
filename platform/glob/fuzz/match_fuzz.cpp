// Fuzz target for the ignore-file reader and the matcher: any text either reads or is refused, and
// the compiled matcher decides every path as the pattern-by-pattern definition does; on short inputs
// the matcher answers as a plain, unmemoised recursive matcher of the same tokens
// does. The input is an ignore file, a NUL byte, then paths separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/glob/glob.hpp"
#include "platform/glob/ignore_matcher.hpp"
#include "platform/json/utf8.hpp"

namespace {

using zz::glob::GlobToken;
using Kind = GlobToken::Kind;

bool plain_match(const std::vector<GlobToken>& tokens, const std::u32string& path, std::size_t t, std::size_t i) {
  if (t == tokens.size()) return i == path.size();
  const GlobToken& tok = tokens[t];
  switch (tok.kind) {
    case Kind::Literal: return i < path.size() && path[i] == tok.literal && plain_match(tokens, path, t + 1, i + 1);
    case Kind::AnyChar: return i < path.size() && path[i] != U'/' && plain_match(tokens, path, t + 1, i + 1);
    case Kind::Class: {
      if (i >= path.size()) return false;
      bool member = false;
      for (const auto& r : tok.ranges) member = member || (path[i] >= r.first && path[i] <= r.last);
      return member != tok.negated && plain_match(tokens, path, t + 1, i + 1);
    }
    case Kind::Star:
      for (std::size_t j = i;; ++j) {
        if (plain_match(tokens, path, t + 1, j)) return true;
        if (j == path.size() || path[j] == U'/') return false;
      }
    case Kind::DoubleStar:
      if (plain_match(tokens, path, t + 1, i)) return true;
      for (std::size_t k = i; k < path.size(); ++k) {
        if (path[k] == U'/' && plain_match(tokens, path, t + 1, k + 1)) return true;
      }
      return false;
    case Kind::DoubleStarAtEnd: return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view ignore = input.substr(0, split);
  const std::string_view paths = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto patterns = zz::glob::read_ignore_patterns(ignore);
  if (!patterns) {
    if (patterns.error().empty()) std::abort();
    return 0;
  }
  zz::glob::IgnoreMatcher matcher(*patterns);
  const bool short_input = ignore.size() <= 64 && paths.size() <= 256;
  std::size_t start = 0;
  while (start <= paths.size()) {
    std::size_t end = paths.find('\n', start);
    if (end == std::string_view::npos) end = paths.size();
    const std::string_view path = paths.substr(start, end - start);
    start = end + 1;
    if (matcher.excluded(path) != zz::glob::excluded_by(*patterns, path)) std::abort();
    if (!short_input) continue;
    const std::u32string chars = zz::json::utf8_code_points(path);
    for (const auto& p : *patterns) {
      if (zz::glob::glob_match(p.tokens, path) != plain_match(p.tokens, chars, 0, 0)) std::abort();
    }
  }
  return 0;
}
