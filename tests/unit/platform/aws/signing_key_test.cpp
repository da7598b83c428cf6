/*
 * Checks SigV4 signing-key derivation against a published example. It also checks that
 * signing_key, which keeps a cache, returns the same bytes as a fresh derive_signing_key for every
 * mix of secret, day, region and service, including after eviction and when called from another
 * thread.
 */
#include "platform/aws/signing_key.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"

namespace zz::aws {
namespace {

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Digests are compared as lowercase hex so that a failure prints readable bytes.
std::string hex(const Digest& d) { return codec::hex_encode(std::span<const unsigned char>(d.data(), d.size())); }

TEST(SigningKey, DerivationMatchesTheFourHmacs) {
  // The derived key of AWS's published example (secret above, 20150830, us-east-1, iam).
  EXPECT_EQ(hex(derive_signing_key(kSecret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  // The standard SHA-256 known answer for empty input checks the hash that the HMACs are built on.
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each case differs from the first in exactly one part. A cache keyed on too few parts would hand
// back another case's key, and the fresh-derivation compare or the uniqueness check would fail.
TEST(SigningKey, CachedKeyEqualsAFreshDerivationAndFollowsEveryPart) {
  struct Case {
    std::string_view secret, day, region, service;
  };
  const Case cases[] = {
      {kSecret, "20260102", "us-east-1", "lambda"},
      {kSecret, "20260103", "us-east-1", "lambda"},  // the next day
      {kSecret, "20260102", "eu-west-1", "lambda"},  // another region
      {kSecret, "20260102", "us-east-1", "s3"},      // another service
      {"another-secret", "20260102", "us-east-1", "lambda"},
      {kSecret, "20260102", "us-east-1", "sts"},  // more keys than the cache holds
  };
  // Holds the hex keys from the first round; each case must produce a key not seen before.
  std::vector<std::string> seen;
  // Twice over: the first round fills the cache (and evicts), the second reads it.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string cached = hex(signing_key(c.secret, c.day, c.region, c.service));
      EXPECT_EQ(cached, hex(derive_signing_key(c.secret, c.day, c.region, c.service))) << c.day << c.region << c.service;
      // A second call straight after must agree, whether or not it hits the cache.
      EXPECT_EQ(cached, hex(signing_key(c.secret, c.day, c.region, c.service)));
      if (round == 0) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), cached), 0) << "a key repeated for " << c.day << c.region << c.service;
        seen.push_back(cached);
      }
    }
  }
}

// The lambda captures by reference and is joined at once, so there is written before the compare.
// The key derived on a new thread must equal the main thread's.
TEST(SigningKey, EachThreadGetsTheSameKey) {
  const std::string here = hex(signing_key(kSecret, "20260102", "us-east-1", "lambda"));
  std::string there;
  std::thread([&] { there = hex(signing_key(kSecret, "20260102", "us-east-1", "lambda")); }).join();
  EXPECT_EQ(here, there);
}

}  // namespace
}  // namespace zz::aws
