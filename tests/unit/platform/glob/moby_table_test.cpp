// Rows of the TestMatches table of moby/patternmatcher's patternmatcher_test.go (Apache License 2.0,
// Copyright Docker, Inc.), used as test data; rows whose path ends in "/" are left out, since
// context entries never do. "exact" rows match the path itself, "inexact" ones only an ancestor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/glob/glob.hpp"

namespace zz::glob::moby_table_test {
namespace {

// Fail means neither the path nor any ancestor matches. Exact means glob_match accepts the path
// itself. Inexact means only excluded_by accepts it, through an ancestor.
enum Pass { Fail, Exact, Inexact };

// One single-line pattern, a path, and the expected outcome.
struct Row {
  std::string pattern;
  std::string text;
  Pass pass;
};

const Row kRows[] = {
    {"**", "file", Exact},
    {"**/", "file", Exact},
    {"**", "dir/file", Exact},
    {"**/", "dir/file", Exact},
    {"**/**", "dir/file", Exact},
    {"dir/**", "dir/file", Exact},
    {"dir/**", "dir/dir2/file", Exact},
    {"**/dir", "dir", Exact},
    {"**/dir", "dir/file", Inexact},
    {"**/dir2/*", "dir/dir2/file", Exact},
    {"**/dir2/**", "dir/dir2/dir3/file", Exact},
    {"**file", "file", Exact},
    {"**file", "dir/file", Exact},
    {"**/file", "dir/file", Exact},
    {"**file", "dir/dir/file", Exact},
    {"**/file", "dir/dir/file", Exact},
    {"**/file*", "dir/dir/file", Exact},
    {"**/file*", "dir/dir/file.txt", Exact},
    {"**/file*txt", "dir/dir/file.txt", Exact},
    {"**/file*.txt", "dir/dir/file.txt", Exact},
    {"**/file*.txt*", "dir/dir/file.txt", Exact},
    {"**/**/*.txt", "dir/dir/file.txt", Exact},
    {"**/**/*.txt2", "dir/dir/file.txt", Fail},
    {"**/*.txt", "file.txt", Exact},
    {"**/**/*.txt", "file.txt", Exact},
    {"a**/*.txt", "a/file.txt", Exact},
    {"a**/*.txt", "a/dir/file.txt", Exact},
    {"a**/*.txt", "a/dir/dir/file.txt", Exact},
    {"a/*.txt", "a/dir/file.txt", Fail},
    {"a/*.txt", "a/file.txt", Exact},
    {"a/*.txt**", "a/file.txt", Exact},
    {"a[b-d]e", "ae", Fail},
    {"a[b-d]e", "ace", Exact},
    {"a[b-d]e", "aae", Fail},
    {"a[^b-d]e", "aze", Exact},
    {".*", ".foo", Exact},
    {".*", "foo", Fail},
    {"abc.def", "abcdef", Fail},
    {"abc.def", "abc.def", Exact},
    {"abc.def", "abcZdef", Fail},
    {"abc?def", "abcZdef", Exact},
    {"abc?def", "abcdef", Fail},
    {"**/foo/bar", "foo/bar", Exact},
    {"**/foo/bar", "dir/foo/bar", Exact},
    {"**/foo/bar", "dir/dir2/foo/bar", Exact},
    {"abc/**", "abc", Fail},
    {"abc/**", "abc/def", Exact},
    {"abc/**", "abc/def/ghi", Exact},
    {"**/.foo", ".foo", Exact},
    {"**/.foo", "bar.foo", Fail},
    {"a(b)c/def", "a(b)c/def", Exact},
    {"a(b)c/def", "a(b)c/xyz", Fail},
    {"a.|)$(}+{bc", "a.|)$(}+{bc", Exact},
    {"dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl", "dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl",
     Exact},
    {"dist/*.whl", "dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl", Exact},
    {"a\\\\", "a\\", Exact},
    {"a\\*b", "a*b", Exact},
};

// An ignore text of several lines, a path, and whether the whole list excludes that path.
struct MultiRow {
  std::string ignore;
  std::string text;
  bool excluded;
};

// A later "!" line re-includes a directory together with everything under it. A line after that
// can exclude a path inside it again.
const MultiRow kMultiRows[] = {
    {"**\n!util/docker/web", "util/docker/web/foo", false},
    {"**\n!util/docker/web\nutil/docker/web/foo", "util/docker/web/foo", true},
    {"**\n!dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl", "dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl",
     false},
    {"**\n!dist/*.whl", "dist/proxy.py-2.4.0rc3.dev36+g08acad9-py3-none-any.whl", false},
};

TEST(MobyTable, SinglePatterns) {
  for (const Row& r : kRows) {
    auto patterns = read_ignore_patterns(r.pattern);
    ASSERT_TRUE(patterns.has_value()) << r.pattern;
    // Each pattern text is one line, so front() is its only pattern. glob_match tests the path
    // alone, while excluded_by also tests its ancestors.
    EXPECT_EQ(glob_match(patterns->front().tokens, r.text), r.pass == Exact) << r.pattern << " | " << r.text;
    EXPECT_EQ(excluded_by(*patterns, r.text), r.pass != Fail) << r.pattern << " | " << r.text;
  }
}

// Lists are judged only through excluded_by, since the outcome depends on the order of several
// patterns.
TEST(MobyTable, PatternLists) {
  for (const MultiRow& r : kMultiRows) {
    auto patterns = read_ignore_patterns(r.ignore);
    ASSERT_TRUE(patterns.has_value());
    EXPECT_EQ(excluded_by(*patterns, r.text), r.excluded) << r.ignore;
  }
}

}  // namespace
}  // namespace zz::glob::moby_table_test
