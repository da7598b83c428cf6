/*
 * Checks compiled workspace globs in several ways. Whole paths are matched with *, **, ?, classes,
 * braces and escapes. Unfinished or oversized patterns must give their exact messages. Matching
 * must stay linear on a near-miss, and an empty glob set must match nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/glob/workspace_glob.hpp"

namespace zz::glob::workspace_glob_test {
namespace {

struct Row {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(WorkspaceGlob, MatchesWholePaths) {
  const Row rows[] = {
      {"*.txt", "docs/a.txt", true},  // `*` crosses "/"
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"**/b", "xb", false},
      {"a/**", "a", true},
      {"a/**", "a/x/y", true},
      {"a/**", "ab", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "a/x/b", true},  // not a whole component: two stars
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"?", "é", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"{src,lib}/*.rs", "lib/m.rs", true},
      {"{src,lib}/*.rs", "bin/m.rs", false},
      {"x.{a,{b,c}}", "x.c", true},
      {"x{,.gz}", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"Out/*", "out/a", false},  // case-sensitive
      {"**/*.log", "logs/2024/a.log", true},
  };
  for (const Row& r : rows) {
    auto g = compile_workspace_glob(r.pattern);
    // A pattern meant to compile prints its compile message if it does not.
    ASSERT_TRUE(g.has_value()) << r.pattern << ": " << g.error();
    EXPECT_EQ(workspace_glob_match(*g, r.path), r.matches) << r.pattern << " vs " << r.path;
  }
}

TEST(WorkspaceGlob, RefusesUnfinishedPatterns) {
  // A backslash right after "[" counts as an unclosed class, not as a lone trailing backslash.
  // Eleven groups of two alternatives expand to 2048, above the 1024 limit.
  const std::pair<const char*, const char*> rows[] = {
      {"[", "a `[` is never closed"},
      {"a[bc", "a `[` is never closed"},
      {"[\\", "a `[` is never closed"},
      {"{a,b", "a `{` is never closed"},
      {"x{a,{b}", "a `{` is never closed"},
      {"abc\\", "the pattern ends with a lone `\\`"},
      {"[z-a]", "a class range runs backwards"},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", "the braces expand to more than 1024 alternatives"},
  };
  for (const auto& [pattern, message] : rows) {
    auto g = compile_workspace_glob(pattern);
    ASSERT_FALSE(g.has_value()) << pattern;
    EXPECT_EQ(g.error(), message) << pattern;
  }
  // Ten groups expand to exactly 1024 alternatives, which is still accepted.
  EXPECT_TRUE(compile_workspace_glob("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").has_value());
}

TEST(WorkspaceGlob, ManyStarsAgainstANearMissStayFast) {
  // A backtracking matcher takes exponential time here (and the test runner's timeout ends it); the
  // state-set matcher is linear in the path.
  std::string pattern;
  // Forty "*a" pairs and then b. Against 20000 a's every split fails, and only the appended b lets
  // the second path match.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  auto g = compile_workspace_glob(pattern);
  ASSERT_TRUE(g.has_value());
  const std::string path(20000, 'a');
  EXPECT_FALSE(workspace_glob_match(*g, path));
  EXPECT_TRUE(workspace_glob_match(*g, path + "b"));
}

TEST(WorkspaceGlob, AnEmptySetSelectsNothing) {
  // With no globs in the set the answer is false. A set of one matching glob is enough for true.
  EXPECT_FALSE(workspace_globs_match({}, "a"));
  auto g = compile_workspace_glob("a");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(workspace_globs_match({*g}, "a"));
}

}  // namespace
}  // namespace zz::glob::workspace_glob_test
