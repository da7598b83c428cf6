/*
 * Tests how resource paths and query strings are built. Every resource path starts with the same
 * fixed version prefix. Each identifier is percent-encoded as one path segment, and query values
 * are encoded while keys are not. Absent query values drop their whole pair, so an empty query
 * leaves no '?'.
 */
#include "components/app/control/model/service_paths.hpp"

#include <gtest/gtest.h>

using namespace zz::control;

// Only ASCII letters, digits and - . _ ~ stay as they are; every other byte becomes %XX in
// uppercase hex. The three-byte case is built with an explicit length so the NUL byte stays in the
// string.
TEST(EncodePathSegment, KeepsOnlyTheUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"mvm-1", "mvm-1"},
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"?&=#%+:@", "%3F%26%3D%23%25%2B%3A%40"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;
}

TEST(ServicePaths, ResourcePaths) {
  EXPECT_EQ(vuzevoro_path(), "/2025-09-09/vuzevoro");
  // An identifier holding '/' or a space stays one segment, so it cannot add path levels.
  EXPECT_EQ(zizorir_path("mvm-1"), "/2025-09-09/vuzevoro/mvm-1");
  EXPECT_EQ(zizorir_path("a/b c"), "/2025-09-09/vuzevoro/a%2Fb%20c");
  EXPECT_EQ(zizorir_images_path(), "/2025-09-09/zizorir-images");
  EXPECT_EQ(zizorir_image_path("img"), "/2025-09-09/zizorir-images/img");
  EXPECT_EQ(image_version_path("a:b", "1 0"), "/2025-09-09/zizorir-images/a%3Ab/versions/1%200");
  EXPECT_EQ(zizorir_suspend_path("v/1"), "/2025-09-09/vuzevoro/v%2F1/suspend");
  EXPECT_EQ(zizorir_resume_path("v"), "/2025-09-09/vuzevoro/v/resume");
  EXPECT_EQ(zizorir_auth_token_path("v"), "/2025-09-09/vuzevoro/v/auth-token");
  EXPECT_EQ(image_build_path("i", "1", "b/2"), "/2025-09-09/zizorir-images/i/versions/1/builds/b%2F2");
}

TEST(ServicePaths, PagedPaths) {
  EXPECT_EQ(build_paged_request("/x/y", std::nullopt), "/x/y");
  // The token is percent-encoded, so '+' and '=' cannot be taken as query syntax.
  EXPECT_EQ(build_paged_request("/x/y", "a+b=="), "/x/y?nextToken=a%2Bb%3D%3D");
  EXPECT_EQ(image_versions_page_path("i", std::nullopt), "/2025-09-09/zizorir-images/i/versions");
  EXPECT_EQ(image_versions_page_path("i", "t 1"), "/2025-09-09/zizorir-images/i/versions?nextToken=t%201");
  EXPECT_EQ(image_builds_path("i", "v", std::nullopt), "/2025-09-09/zizorir-images/i/versions/v/builds");
  EXPECT_EQ(image_builds_path("i", "v", "t"), "/2025-09-09/zizorir-images/i/versions/v/builds?nextToken=t");
}

TEST(ServicePaths, ImageListQuery) {
  EXPECT_EQ(image_list_path(std::nullopt, std::nullopt), "/2025-09-09/zizorir-images");
  EXPECT_EQ(image_list_path(std::nullopt, "t"), "/2025-09-09/zizorir-images?nextToken=t");
  // nameFilter is written before nextToken, joined with '&'.
  EXPECT_EQ(image_list_path("web app", "t/2"),
            "/2025-09-09/zizorir-images?nameFilter=web%20app&nextToken=t%2F2");
}

TEST(ServicePaths, VuzevoroListQuery) {
  EXPECT_EQ(vuzevoro_list_path(std::nullopt, std::nullopt, std::nullopt), "/2025-09-09/vuzevoro");
  EXPECT_EQ(vuzevoro_list_path("arn:x", "1", "n/t"),
            "/2025-09-09/vuzevoro?imageIdentifier=arn%3Ax&imageVersion=1&nextToken=n%2Ft");
  // The pairs keep a fixed order: imageIdentifier, imageVersion, nextToken. Absent ones leave no
  // stray '&'.
  EXPECT_EQ(vuzevoro_list_path(std::nullopt, "1", std::nullopt), "/2025-09-09/vuzevoro?imageVersion=1");
}

TEST(QueryPieces, OnlyPairsWithValuesInOrderKeysUnencoded) {
  // A key goes out as given and its value is encoded. An empty value is kept as "c=", while a
  // missing value drops the pair.
  EXPECT_EQ(query_pieces({{"a b", "x y"}, {"skip", std::nullopt}, {"c", ""}}),
            (std::vector<std::string>{"a b=x%20y", "c="}));
  EXPECT_TRUE(query_pieces({{"k", std::nullopt}}).empty());
}
