// The compiled matcher against the pattern-by-pattern definition on random rule lists and names.
// ZZ_IGNORE_FUZZ_CASES sets how many (a million for a long run); the default keeps the suite quick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/glob/glob.hpp"
#include "platform/glob/ignore_matcher.hpp"

namespace zz::glob {
namespace {

// Pieces that hit every token kind, the escapes, the folding of "." and "..", and non-ASCII text.
const char* const kPatternPieces[] = {"a", "b", "/", "*", "**", "?", "[a-b]", "[^a]", "[]]", "\\*", "!", ".", "..",
                                      "\xC3\xA9", "-", " ", "[", "\\", "ab", "/**", "**/", "[^/]", "[\xC3\xA0-\xC3\xBF]"};
const char* const kNamePieces[] = {"a", "b", "\xC3\xA9", ".", "-", "*", "]", "ab", "\\", "!", " ", "\xC3\xB1"};

std::uint64_t fuzz_cases() {
  const char* env = std::getenv("ZZ_IGNORE_FUZZ_CASES");
  return env ? std::strtoull(env, nullptr, 10) : 20000;
}

TEST(IgnoreMatcher, DecidesAsEveryPatternOnEveryAncestorDoes) {
  std::mt19937_64 rng(20261213);
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::uint64_t cases = fuzz_cases();
  std::uint64_t compared = 0, excluded = 0;
  for (std::uint64_t round = 0; compared < cases; ++round) {
    std::string text;
    const std::size_t lines = 1 + pick(6);
    for (std::size_t l = 0; l < lines; ++l) {
      const std::size_t pieces = 1 + pick(7);
      for (std::size_t k = 0; k < pieces; ++k) text += kPatternPieces[pick(std::size(kPatternPieces))];
      text += '\n';
    }
    auto patterns = read_ignore_patterns(text);
    if (!patterns) continue;
    IgnoreMatcher matcher(*patterns);
    // Several names per rule list, so that the automaton's cache is reused as in a walk.
    for (int n = 0; n < 20 && compared < cases; ++n, ++compared) {
      std::string name;
      const std::size_t segments = 1 + pick(4);
      for (std::size_t s = 0; s < segments; ++s) {
        if (s) name += '/';
        const std::size_t pieces = 1 + pick(3);
        for (std::size_t k = 0; k < pieces; ++k) name += kNamePieces[pick(std::size(kNamePieces))];
      }
      const bool expected = excluded_by(*patterns, name);
      excluded += expected;
      ASSERT_EQ(matcher.excluded(name), expected) << "rules:\n" << text << "name: " << name;
    }
  }
  // The generator must exercise both answers.
  EXPECT_GT(excluded, compared / 50);
  EXPECT_LT(excluded, compared - compared / 50);
}

TEST(IgnoreMatcher, IllFormedBytesReadAsTheReplacementCharacter) {
  auto patterns = read_ignore_patterns("\xEF\xBF\xBD/x\n?\xEF\xBF\xBD");
  ASSERT_TRUE(patterns);
  IgnoreMatcher matcher(*patterns);
  for (const std::string name : {"\xFF/x", "a\xFE", "\xFF", "a\xFF/b"}) {
    EXPECT_EQ(matcher.excluded(name), excluded_by(*patterns, name)) << name;
  }
  EXPECT_TRUE(matcher.excluded("\xFF/x"));
  EXPECT_TRUE(matcher.excluded("a\xFE/y"));
}

TEST(IgnoreMatcher, ManyDistinctNamesOutgrowTheCacheWithoutChangingAnAnswer) {
  // Each class character makes the wildcard rules' automaton branch, so states keep coming.
  std::string text;
  for (int k = 0; k < 40; ++k) text += "**/*" + std::string(1, static_cast<char>('a' + k % 26)) + "?[" + std::to_string(k % 10) + "-9]*\n";
  auto patterns = read_ignore_patterns(text);
  ASSERT_TRUE(patterns);
  IgnoreMatcher matcher(*patterns, /*cache_cells=*/4096);
  std::mt19937_64 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string name;
    for (int k = 0; k < 24; ++k) name += static_cast<char>(k % 6 == 5 ? '/' : "abcxyz0123456789"[rng() % 16]);
    ASSERT_EQ(matcher.excluded(name), excluded_by(*patterns, name)) << name;
  }
  EXPECT_GT(matcher.cache_resets(), 0u);
}

}  // namespace
}  // namespace zz::glob
