#include "components/edges/images/project_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/components/edges/images/temp_tree.hpp"

namespace zz::images {
namespace {

using testing::TempTree;

std::string check(const std::filesystem::path& dir) {
  auto r = check_dependency_ecosystem(dir);
  if (!r) {
    EXPECT_EQ(r.error().kind, ErrorKind::Precondition);
    return r.error().message;
  }
  return *r ? std::string(ecosystem_files((*r)->ecosystem).lockfile) + ":" + (*r)->manifest + "|" + (*r)->lockfile
            : "<none>";
}

// Only the top level is looked at, so the nested pyproject.toml is neither a second ecosystem nor
// a half pair.
TEST(ProjectFiles, OneCompletePairIsRead) {
  TempTree t;
  t.file("Cargo.toml", "[package]");
  t.file("Cargo.lock", "lock");
  t.file("src/pyproject.toml", "not looked at");
  EXPECT_EQ(check(t.root()), "Cargo.lock:[package]|lock");
  // No directory at all yields an empty optional, not a refusal.
  EXPECT_EQ(check_dependency_ecosystem(std::nullopt).value(), std::nullopt);
}

// The cases show which rule wins when several could apply. A lone package.json is refused for its
// missing lockfile even beside a complete pyproject.toml and uv.lock pair. A lone lockfile is
// refused for its missing manifest. Two complete pairs are refused as more than one ecosystem. No
// files at all gets the listing of accepted pairs.
TEST(ProjectFiles, RefusalsInTableOrder) {
  const std::string d = "{D}";
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {{"pyproject.toml", "uv.lock", "package.json"},
       "{D} has package.json but no package-lock.json: the environment layer is keyed on the lockfile, so there is "
       "nothing to key on. Write one with `npm install --package-lock-only` and rebuild."},
      {{"uv.lock"},
       "{D} has uv.lock but no pyproject.toml: the install step reads both, so the layer could never build. This "
       "usually means a partial copy of the project."},
      {{"pyproject.toml", "uv.lock", "Cargo.toml", "Cargo.lock"},
       "{D} has dependency files for more than one ecosystem (uv.lock, Cargo.lock), and one image bakes one "
       "environment layer. Name the directory that owns the layer you want baked."},
      {{},
       "{D} has no dependency files a project build understands. It looks for one manifest+lockfile pair: "
       "pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock."},
  };
  for (const Case& c : cases) {
    TempTree t;
    for (const auto& f : c.files) t.file(f, "x");
    std::string expected = c.message;
    // Replaces the three characters "{D}" at the start of each message with the tree's path.
    expected.replace(0, 3, t.root().string());
    EXPECT_EQ(check(t.root()), expected);
  }
  // A directory that does not exist is answered like an empty one, not with an error of its own.
  EXPECT_EQ(check("/nonexistent/project"),
            "/nonexistent/project has no dependency files a project build understands. It looks for one "
            "manifest+lockfile pair: pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock.");
}

// A manifest reached through a symlink is accepted and its target's content is read. A directory
// named pyproject.toml does not count, so uv.lock is reported as lacking its manifest.
TEST(ProjectFiles, SymlinkedManifestCountsAndADirectoryDoesNot) {
  TempTree t;
  t.file("elsewhere/package.json", "{}");
  std::filesystem::create_symlink(t.root() / "elsewhere/package.json", t.root() / "package.json");
  t.file("package-lock.json", "{\"lock\":1}");
  EXPECT_EQ(check(t.root()), "package-lock.json:{}|{\"lock\":1}");
  TempTree u;
  u.dir("pyproject.toml");
  u.file("uv.lock", "x");
  EXPECT_TRUE(check(u.root()).find("has uv.lock but no pyproject.toml") != std::string::npos);
}

}  // namespace
}  // namespace zz::images
