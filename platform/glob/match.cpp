#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/glob/glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Kind = GlobToken::Kind;

bool class_holds(const GlobToken& t, char32_t c) {
  bool member = false;
  for (const CharRange& r : t.ranges) {
    if (c >= r.first && c <= r.last) {
      member = true;
      break;
    }
  }
  return member != t.negated;
}

// The (token, position) pairs already explored. A pair explored once either led to a match (and the
// search is over) or failed, so it is the memo of known failures; dense for small problems.
class Visited {
 public:
  Visited(std::size_t tokens, std::size_t chars) : width_(chars + 1) {
    const std::uint64_t cells = static_cast<std::uint64_t>(tokens + 1) * width_;
    if (cells <= kDenseLimit) dense_.assign(cells, false);
  }
  // True when the pair was not seen before (and marks it).
  bool first_visit(std::size_t t, std::size_t i) {
    const std::uint64_t key = static_cast<std::uint64_t>(t) * width_ + i;
    if (!dense_.empty()) {
      if (dense_[key]) return false;
      dense_[key] = true;
      return true;
    }
    return sparse_.insert(key).second;
  }

 private:
  static constexpr std::uint64_t kDenseLimit = 1u << 16;
  std::uint64_t width_;
  std::vector<bool> dense_;
  std::unordered_set<std::uint64_t> sparse_;
};

// A pattern without stars has one way to match: walk it in step with the path.
bool match_linear(const std::vector<GlobToken>& tokens, const std::u32string& path) {
  if (tokens.size() != path.size()) return false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const GlobToken& tok = tokens[k];
    const char32_t c = path[k];
    switch (tok.kind) {
      case Kind::Literal: if (c != tok.literal) return false; break;
      case Kind::AnyChar: if (c == U'/') return false; break;
      case Kind::Class: if (!class_holds(tok, c)) return false; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

bool glob_match(const std::vector<GlobToken>& tokens, std::string_view path_text) {
  const std::u32string path = json::utf8_code_points(path_text);
  bool has_star = false;
  for (const GlobToken& t : tokens) {
    if (t.kind == Kind::Star || t.kind == Kind::DoubleStar || t.kind == Kind::DoubleStarAtEnd) has_star = true;
  }
  if (!has_star) return match_linear(tokens, path);

  // Depth-first search over (token, position) with an explicit stack: a pair is a match when a path of
  // single steps leads from it to the end of both, so the answer is reachability from (0, 0).
  const std::size_t n = path.size();
  Visited visited(tokens.size(), n);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [t, i] = stack.back();
    stack.pop_back();
    if (!visited.first_visit(t, i)) continue;
    if (t == tokens.size()) {
      if (i == n) return true;
      continue;
    }
    const GlobToken& tok = tokens[t];
    switch (tok.kind) {
      case Kind::Literal:
        if (i < n && path[i] == tok.literal) stack.emplace_back(t + 1, i + 1);
        break;
      case Kind::AnyChar:
        if (i < n && path[i] != U'/') stack.emplace_back(t + 1, i + 1);
        break;
      case Kind::Class:
        if (i < n && class_holds(tok, path[i])) stack.emplace_back(t + 1, i + 1);
        break;
      case Kind::Star: {
        std::size_t stop = i;
        while (stop < n && path[stop] != U'/') ++stop;
        // Pushed last to first, so the shortest consumption is tried first.
        for (std::size_t j = stop + 1; j-- > i;) stack.emplace_back(t + 1, j);
        break;
      }
      case Kind::DoubleStar: {
        const std::size_t mark = stack.size();
        stack.emplace_back(t + 1, i);
        for (std::size_t k = i; k < n; ++k) {
          if (path[k] == U'/') stack.emplace_back(t + 1, k + 1);
        }
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
        break;
      }
      case Kind::DoubleStarAtEnd:
        return true;
    }
  }
  return false;
}

}  // namespace zz::glob
