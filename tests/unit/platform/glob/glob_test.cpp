/*
 * Checks the ignore-file reader and matcher on single decisions, refusals, the folding of pattern
 * segments, very long patterns and the token shapes. Each decision row goes through excluded_by,
 * which applies the patterns one by one, and through a compiled IgnoreMatcher, and both must give
 * the row's answer. The long-pattern test requires that matching depth does not grow with the
 * number of tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/glob/glob.hpp"
#include "platform/glob/ignore_matcher.hpp"

namespace zz::glob {
namespace {

// Reads patterns that must be accepted. A refusal is reported with its message, and an empty list
// is returned.
std::vector<IgnorePattern> read(const std::string& text) {
  auto p = read_ignore_patterns(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : std::vector<IgnorePattern>{};
}

// Returns the refusal message, or "<read>" when the text is accepted, so either outcome compares
// as one string.
std::string refusal(const std::string& text) {
  auto p = read_ignore_patterns(text);
  return p ? "<read>" : p.error();
}

struct Decision {
  std::string ignore;
  std::string path;
  bool excluded;
};

TEST(IgnoreDecisions, TheDialectsEdgeCases) {
  // The rows cover several rules. A pattern covers a path's descendants. * stays inside a segment,
  // while ** and a ^-negated class can cross "/". A ! inside a class is literal. "." and ".." are
  // folded. A later line overrides an earlier one.
  const Decision rows[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules/x/y.js", true},
      {"node_modules", "lib/node_modules", false},
      {"**/node_modules", "lib/node_modules", true},
      {"**/node_modules", "node_modules", true},
      {"*.log", "app.log", true},
      {"*.log", "logs/app.log", false},
      {"logs/**", "logs/a/b", true},
      {"logs/**", "logs", false},
      {"**", "anything/at/all", true},
      {"a**b", "ab", true},
      {"a**b", "a/x/b", true},
      {"a**b", "axb", false},
      {"x[^a]y", "x/y", true},
      {"x[^a]y", "xby", true},
      {"x[^a]y", "xay", false},
      {"[!a]", "!", true},
      {"[!a]", "a", true},
      {"[!a]", "b", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[a-]", "a", true},
      {"a\\", "a\\", true},
      {"./a/../b", "b", true},
      {"../x", "x", false},
      {"/../x", "x", true},
      {"a/", "a/b", true},
      {"/a", "a", true},
      {"build\n!build/keep.txt", "build/keep.txt", false},
      {"build\n!build/keep.txt", "build/other", true},
      {"!build\nbuild", "build", true},
      {"?", "é", true},
      {"[α-ω]", "β", true},
      {"\xEF\xBB\xBF.env", ".env", true},  // the byte order mark is dropped
      {"   \n# comment\n   # indented comment\n", "# comment", false},
      // Nothing is trimmed after the "!": the exception is for " build", not "build".
      {"*\n! build", " build", false},
      {"*\n! build", "build", true},
  };
  // The text is read twice, so the free function and the matcher each get their own list.
  for (const auto& r : rows) {
    EXPECT_EQ(excluded_by(read(r.ignore), r.path), r.excluded) << r.ignore << " | " << r.path;
    IgnoreMatcher matcher(read(r.ignore));
    EXPECT_EQ(matcher.excluded(r.path), r.excluded) << "compiled: " << r.ignore << " | " << r.path;
  }
}

TEST(IgnoreDecisions, RefusalsInLineOrder) {
  // A lone "!" is refused even when surrounded by blanks. The first bad line is the one reported,
  // shown in its trimmed form.
  EXPECT_EQ(refusal("!"), "illegal exclusion pattern \"!\": an exception needs a pattern after the `!`.");
  EXPECT_EQ(refusal("  !  "), "illegal exclusion pattern \"!\": an exception needs a pattern after the `!`.");
  EXPECT_EQ(refusal("[]"), "the ignore pattern \"[]\" is malformed: a `[` is never closed");
  EXPECT_EQ(refusal("[z-a]"), "the ignore pattern \"[z-a]\" is malformed: the class range z-a runs backwards");
  EXPECT_EQ(refusal("[a\\"), "the ignore pattern \"[a\\\\\" is malformed: a class ends in an escape");
  EXPECT_EQ(refusal("[a-\\"), "the ignore pattern \"[a-\\\\\" is malformed: a class ends in an escape");
  EXPECT_EQ(refusal("  !x[  \n!"), "the ignore pattern \"!x[\" is malformed: a `[` is never closed");
  // CRLF line ends, blank lines and comments read without error.
  EXPECT_EQ(refusal("ok\r\n\r\n# c\r\n"), "<read>");
}

TEST(Normalize, FoldsSegments) {
  const std::pair<std::string, std::string> rows[] = {
      {"./a/../b", "b"}, {"../x", "../x"}, {"/../x", "x"}, {"a//b/", "a/b"}, {"/", "/"},
      {".", "."},        {"a/..", "."},    {"../../a", "../../a"},             {"/a/b/../../..", "/"},
  };
  // Doubled and trailing slashes collapse, and ".." removes the segment before it. A leading ".."
  // of a relative pattern stays, while ".." above the root of an absolute pattern is dropped. A
  // pattern that folds to nothing becomes ".".
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_ignore_pattern(in), out) << in;
}

TEST(GlobMatch, DepthDoesNotGrowWithThePattern) {
  // A pattern of 99,999 stars (49,999 double stars and a star) and a long path: the search keeps its
  // state on the heap.
  auto tokens = compile_glob(std::string(99999, '*') + "x");
  ASSERT_TRUE(tokens.has_value());
  // The path has no x, so every way of splitting the stars must fail. The search must still finish
  // without deep recursion.
  EXPECT_FALSE(glob_match(*tokens, std::string(200, 'a')));
  EXPECT_TRUE(glob_match(*tokens, std::string(200, 'a') + "x"));
  auto all_stars = compile_glob(std::string(100000, '*'));  // ends in a double star: matches everything
  ASSERT_TRUE(all_stars.has_value());
  EXPECT_TRUE(glob_match(*all_stars, "a/b/" + std::string(5000, 'c')));
  auto stars = compile_glob("**/" + std::string(50000, '?') + "/**/a");
  ASSERT_TRUE(stars.has_value());
  // The single segment of 3000 b's is shorter than the 50000 ? tokens, so it cannot match.
  EXPECT_FALSE(glob_match(*stars, std::string(3000, 'b') + "/a"));
}

TEST(GlobMatch, TokensOfEachShape) {
  auto t = compile_glob("a*\\?[^x-z]**/b**");
  ASSERT_TRUE(t.has_value());
  using K = GlobToken::Kind;
  std::vector<K> kinds;
  for (const auto& tok : *t) kinds.push_back(tok.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Literal, K::Star, K::Literal, K::Class, K::DoubleStar, K::Literal,
                                  K::DoubleStarAtEnd}));
  EXPECT_EQ((*t)[2].literal, U'?');
  EXPECT_TRUE((*t)[3].negated);
  EXPECT_EQ((*t)[3].ranges.front().first, U'x');
  EXPECT_EQ((*t)[3].ranges.front().last, U'z');
}

}  // namespace
}  // namespace zz::glob
