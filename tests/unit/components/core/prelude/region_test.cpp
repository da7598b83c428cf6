/*
 * Tests the region type: the fixed list of supported regions and its order, exact-name parsing and
 * its refusal text, the opt-in for unlisted names, and the hash that lets Region key unordered
 * containers.
 */
#include "components/core/prelude/region.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace zz;

TEST(Region, ListedNamesInTableOrder) {
  const auto all = supported_regions();
  const char* names[] = {"us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(region_name(all[i]), names[i]);
    EXPECT_TRUE(is_supported(all[i]));
    // A listed region's variant ordinal equals its place in supported_regions.
    EXPECT_EQ(static_cast<std::size_t>(all[i].variant()), i);
  }
}

TEST(Region, ParseAcceptsOnlyExactListedNames) {
  auto eu = parse_region("eu-west-1");
  ASSERT_TRUE(eu);
  EXPECT_EQ(*eu, Region::eu_west_1());
  EXPECT_EQ(region_hash(*eu), region_hash(Region::eu_west_1()));
  // Parsing neither folds case nor trims spaces, and an empty name is refused.
  for (std::string_view bad : {"US-EAST-1", " us-east-1", "us-east-1 ", ""}) {
    EXPECT_FALSE(parse_region(bad)) << bad;
  }
}

TEST(Region, ParseRefusalText) {
  auto r = parse_region("us-east-3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
  EXPECT_FALSE(r.error().wire_kind);
  EXPECT_EQ(r.error().source, nullptr);
  EXPECT_EQ(r.error().message,
            "region \"us-east-3\" is not one this client has seen carry VuzevORo (us-east-1, "
            "us-east-2, us-west-2, eu-west-1, ap-northeast-1). Refused here because the first API "
            "call is where the evidence disappears: an unsupported region answers "
            "AccessDeniedException with a null message, which is indistinguishable from a real IAM "
            "denial (docs/PLATFORM.md, 'Calling an unpriced region returns AccessDeniedException "
            "with a null message'). If AWS has since launched VuzevORo here, use "
            "Region::unlisted(\"us-east-3\") and add the region to KESTRUN_REGIONS.");
  auto q = parse_region("a\"b");
  ASSERT_FALSE(q);
  // A quote in the refused name is escaped inside the quoted name that opens the message.
  EXPECT_EQ(q.error().message.rfind("region \"a\\\"b\" is not", 0), 0u);
}

TEST(Region, UnlistedOptIn) {
  // Opting in with a listed name yields that listed region, so it counts as supported.
  const Region listed = unlisted_region("us-east-1");
  EXPECT_EQ(listed, Region::us_east_1());
  EXPECT_TRUE(is_supported(listed));

  // Any other name, including a listed one in capitals, becomes an Unlisted region keyed by its
  // exact text, so two unlisted regions are equal only when their names match.
  const Region caps = unlisted_region("US-EAST-1");
  EXPECT_EQ(caps.variant(), Region::Variant::Unlisted);
  EXPECT_FALSE(is_supported(caps));
  EXPECT_NE(caps, Region::us_east_1());
  EXPECT_EQ(region_name(caps), "US-EAST-1");

  const Region empty = unlisted_region("");
  EXPECT_EQ(region_name(empty), "");
  EXPECT_EQ(unlisted_region("me-central-1"), unlisted_region("me-central-1"));
  EXPECT_NE(unlisted_region("me-central-1"), unlisted_region("me-central-2"));
}

// Reference values: the interpreter's own SipHash-1-3 of the same bytes with a zero key
// (PYTHONHASHSEED=0, hash(bytes(...))).
TEST(Region, HashIsZeroKeyedSipHash13) {
  EXPECT_EQ(region_hash(Region::us_east_1()), -4800647303603446203LL);
  EXPECT_EQ(region_hash(Region::ap_northeast_1()), 6185506036438099345LL);
  EXPECT_EQ(region_hash(unlisted_region("me-central-1")), -6978215168861159634LL);
  EXPECT_EQ(region_hash(unlisted_region("")), 7569987223361820475LL);
  EXPECT_EQ(region_hash(unlisted_region("me-central-1")), region_hash(unlisted_region("me-central-1")));
}

TEST(Region, UsableAsHashKey) {
  std::unordered_set<Region> set;
  for (const Region& r : supported_regions()) set.insert(r);
  set.insert(unlisted_region("us-west-2"));
  set.insert(unlisted_region("x"));
  // The five listed regions plus "x" make six, because unlisted_region("us-west-2") is the listed
  // us-west-2 and adds nothing.
  EXPECT_EQ(set.size(), 6u);
}
