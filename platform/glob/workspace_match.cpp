/*
 * Matches a path against compiled steps by tracking every live step position at once instead of
 * backtracking. A set of reached indices, in which index steps.size() means accepted, advances one
 * code point at a time. close_over adds the positions reachable without input through Star and
 * Skip steps. A glob matches when any of its alternatives accepts the whole path.
 */
#include "platform/glob/workspace_glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Step = WorkspaceGlobStep;

// Skip never consumes a character; Star consumes any character and, in run, stays on itself.
bool step_takes(const Step& s, char32_t c) {
  switch (s.kind) {
    case Step::Kind::Char: return s.ch == c;
    case Step::Kind::AnyChar: return true;
    case Step::Kind::Class: {
      bool member = false;
      for (const CharRange& r : s.ranges) member = member || (c >= r.first && c <= r.last);
      // Negation flips membership, so `[!a-c]` takes `d` but not `b`.
      return member != s.negated;
    }
    case Step::Kind::Star: return true;
    case Step::Kind::Skip: return false;
  }
  return false;
}

// Adds the state and every state reachable from it without consuming a character.
void close_over(const std::vector<Step>& steps, std::size_t from, std::vector<char>& set, std::vector<std::size_t>& work) {
  work.clear();
  work.push_back(from);
  while (!work.empty()) {
    const std::size_t s = work.back();
    work.pop_back();
    // Indices already in the set are not revisited, which bounds each call's work by the step
    // count even when Skip targets overlap.
    if (set[s]) continue;
    set[s] = 1;
    // The accepting index has no step to follow.
    if (s == steps.size()) continue;
    // A Star may match nothing, so the step after it is live as well.
    if (steps[s].kind == Step::Kind::Star) work.push_back(s + 1);
    if (steps[s].kind == Step::Kind::Skip) {
      work.push_back(s + 1);
      work.push_back(steps[s].skip_to);
    }
  }
}

bool run(const std::vector<Step>& steps, const std::u32string& path) {
  const std::size_t n = steps.size();
  std::vector<char> now(n + 1, 0), next(n + 1, 0);
  std::vector<std::size_t> work;
  close_over(steps, 0, now, work);
  for (char32_t c : path) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (!now[s] || !step_takes(steps[s], c)) continue;
      // A Star stays live after consuming, while every other step advances by one.
      close_over(steps, steps[s].kind == Step::Kind::Star ? s : s + 1, next, work);
      any = true;
    }
    // No live step took the character, so no later character can bring back a match.
    if (!any) return false;
    now.swap(next);
  }
  return now[n] != 0;
}

}  // namespace

bool workspace_glob_match(const WorkspaceGlob& glob, std::string_view path) {
  const std::u32string chars = json::utf8_code_points(path);
  for (const auto& steps : glob.alternatives) {
    if (run(steps, chars)) return true;
  }
  return false;
}

bool workspace_globs_match(const std::vector<WorkspaceGlob>& globs, std::string_view path) {
  for (const WorkspaceGlob& g : globs) {
    if (workspace_glob_match(g, path)) return true;
  }
  return false;
}

}  // namespace zz::glob
