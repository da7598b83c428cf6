#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/glob/glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Kind = GlobToken::Kind;

// The (token, position) pairs already explored. A pair explored once either led to a match (and the
// search is over) or failed, so it is the memo of known failures; each search has its own.
class Visited {
 public:
  Visited(std::size_t tokens, std::size_t chars) : width_(chars + 1) {
    const std::uint64_t cells = static_cast<std::uint64_t>(tokens + 1) * width_;
    dense_ = cells <= kDenseLimit;
    if (dense_) stamps_.assign(cells, false);
  }
  // True when the pair was not seen before (and marks it).
  bool first_visit(std::size_t t, std::size_t i) {
    const std::uint64_t key = static_cast<std::uint64_t>(t) * width_ + i;
    if (!dense_) return sparse_.insert(key).second;
    if (stamps_[key]) return false;
    stamps_[key] = true;
    return true;
  }

 private:
  static constexpr std::uint64_t kDenseLimit = 1u << 16;
  std::uint64_t width_;
  bool dense_ = true;
  std::vector<bool> stamps_;
  std::unordered_set<std::uint64_t> sparse_;
};

// One character against a token that takes exactly one.
bool takes(const GlobToken& tok, char32_t c) {
  switch (tok.kind) {
    case Kind::Literal: return c == tok.literal;
    case Kind::AnyChar: return c != U'/';
    case Kind::Class: return tok.class_holds(c);
    default: return false;
  }
}

bool is_star(const GlobToken& t) {
  return t.kind == Kind::Star || t.kind == Kind::DoubleStar || t.kind == Kind::DoubleStarAtEnd;
}

bool match_chars(const std::vector<GlobToken>& tokens, std::u32string_view path) {
  const std::size_t n = path.size();
  // The tokens before the first star and after the last one take one character each at fixed
  // places: checking them first settles most paths without a search.
  std::size_t head = 0;
  while (head < tokens.size() && !is_star(tokens[head])) ++head;
  if (head == tokens.size()) {
    if (n != tokens.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!takes(tokens[k], path[k])) return false;
    }
    return true;
  }
  if (head > n) return false;
  for (std::size_t k = 0; k < head; ++k) {
    if (!takes(tokens[k], path[k])) return false;
  }
  if (tokens[head].kind == Kind::DoubleStarAtEnd) return true;
  std::size_t tail = 0;
  while (tail < tokens.size() - head && !is_star(tokens[tokens.size() - 1 - tail])) ++tail;
  if (head + tail > n) return false;
  for (std::size_t k = 0; k < tail; ++k) {
    if (!takes(tokens[tokens.size() - 1 - k], path[n - 1 - k])) return false;
  }

  // Depth-first search over (token, position) with an explicit stack: a pair is a match when a path of
  // single steps leads from it to the end of both, so the answer is reachability from (head, head).
  Visited visited(tokens.size(), n);
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(head, head);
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
      case Kind::AnyChar:
      case Kind::Class:
        if (i < n && takes(tok, path[i])) stack.emplace_back(t + 1, i + 1);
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

// How many "/" every path the tokens match holds, when that is fixed: no double star, and no class
// that could take a "/" itself.
std::optional<std::size_t> segment_count(const std::vector<GlobToken>& tokens) {
  std::size_t count = 0;
  for (const GlobToken& t : tokens) {
    if (t.kind == Kind::DoubleStar || t.kind == Kind::DoubleStarAtEnd) return std::nullopt;
    if (t.kind == Kind::Class && t.class_holds(U'/')) return std::nullopt;
    if (t.kind == Kind::Literal && t.literal == U'/') ++count;
  }
  return count;
}

}  // namespace

bool glob_match(const std::vector<GlobToken>& tokens, std::string_view path) {
  return match_chars(tokens, json::utf8_code_points(path));
}

bool excluded_by(const std::vector<IgnorePattern>& patterns, std::string_view relative_name) {
  const std::u32string name = json::utf8_code_points(relative_name);
  // Where each "/" of the name is: the ancestors end there.
  std::vector<std::size_t> slashes;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (name[k] == U'/') slashes.push_back(k);
  }
  bool excluded = false;
  for (const IgnorePattern& p : patterns) {
    bool matched = false;
    if (const auto fixed = segment_count(p.tokens)) {
      // A pattern that cannot cross a "/" matches only the ancestor (or the name) of its own depth.
      const std::size_t depth = *fixed;
      if (depth < slashes.size()) {
        matched = match_chars(p.tokens, std::u32string_view(name).substr(0, slashes[depth]));
      } else if (depth == slashes.size()) {
        matched = match_chars(p.tokens, name);
      }
    } else {
      // The name itself or any ancestor directory: each prefix that ends just before a "/".
      matched = match_chars(p.tokens, name);
      for (std::size_t k = 0; k < slashes.size() && !matched; ++k) {
        matched = match_chars(p.tokens, std::u32string_view(name).substr(0, slashes[k]));
      }
    }
    if (matched) excluded = !p.exception;
  }
  return excluded;
}

}  // namespace zz::glob
