// The embedded public-good trusted root and the refusals of the trusted-root reader.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>

#include "platform/codec/base64.hpp"
#include "platform/sigstore/trusted_root.hpp"
#include "platform/sigstore/verify.hpp"
#include "support.hpp"

namespace zz::sigstore {
namespace {

// Hex digests keep a mismatch readable in the failure output instead of printing two 6787-byte
// strings.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return codec::hex_encode(std::span<const unsigned char>(digest, sizeof digest));
}

TEST(EmbeddedRoot, IsTheSharedCopyByteForByte) {
  std::string_view embedded = embedded_public_good_root();
  EXPECT_EQ(embedded.size(), 6787u);
  EXPECT_EQ(embedded.back(), '\n');
  // The size and trailing newline are checked even when the shared copy is absent; only the byte
  // comparison is skipped.
  if (!std::filesystem::exists(ZZ_SHARED_TRUSTED_ROOT)) GTEST_SKIP() << "no shared copy beside this checkout";
  std::string shared = test::read_file(ZZ_SHARED_TRUSTED_ROOT);
  EXPECT_EQ(shared.size(), 6787u);
  EXPECT_EQ(sha256_hex(embedded), sha256_hex(shared));
}

// The counts and indices pin the shape of the embedded root and depend on the order of entries in
// its JSON.
TEST(EmbeddedRoot, LoadsWithItsLogsAndAuthorities) {
  auto trust = load_trusted_root(embedded_public_good_root());
  ASSERT_TRUE(trust.has_value()) << trust.error();
  const TrustedRoots& r = *trust->roots;
  ASSERT_EQ(r.tlogs.size(), 2u);
  ASSERT_EQ(r.certificate_authorities.size(), 2u);
  ASSERT_EQ(r.ctlogs.size(), 2u);
  ASSERT_EQ(r.timestamp_authorities.size(), 1u);
  EXPECT_EQ(r.tlogs[1].key_details, "PKIX_ED25519");
  EXPECT_EQ(r.certificate_authorities[0].chain.size(), 1u);
  EXPECT_EQ(r.certificate_authorities[1].chain.size(), 2u);
  EXPECT_TRUE(r.certificate_authorities[0].valid.end.has_value());
  EXPECT_FALSE(r.certificate_authorities[1].valid.end.has_value());
  // The start and end values are compared as Unix seconds.
  EXPECT_EQ(r.certificate_authorities[1].valid.start, 1649880375);  // 2022-04-13T20:06:15Z
  EXPECT_EQ(*r.ctlogs[0].valid.end, 1667260799);                   // 2022-10-31T23:59:59.999Z
}

// The embedded root with one substitution made.
std::string edited(std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced. If `from` is absent, the failure is recorded and the
  // unchanged root is returned, which then loads and fails that case's ASSERT_FALSE.
  std::string text(embedded_public_good_root());
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(TrustedRootRefused, EachWithItsReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Writing the first CT log ID over the second gives two logs the same ID.
  std::string first_ct_id = "CGCS8ChS/2hF0dFrJ4ScRWcYrBY9wzjSbea8IgY2b3I=";
  std::string second_ct_id = "3T0wasbHETJjGR4cmWc3AqJKXrjePK3/h4pygC8p7o4=";
  // The empty-chain case empties the certificate list and moves the original entries under an
  // unknown key "x", so the JSON stays valid and only the chain is empty.
  const Case cases[] = {
      {"{\"mediaType\": ", "the trusted root is not JSON"},
      {edited("trustedroot+json;version=0.1", "trustedroot+json;version=0.2"),
       "unsupported trusted root media type \"application/vnd.dev.sigstore.trustedroot+json;version=0.2\""},
      {edited(second_ct_id, first_ct_id), "the log ID " + first_ct_id + " occurs twice"},
      {edited("\"uri\": \"https://timestamp.sigstore.dev/api/v1/timestamp\",\n      \"certChain\": {\n        \"certificates\": [",
              "\"uri\": \"https://timestamp.sigstore.dev/api/v1/timestamp\",\n      \"certChain\": {\n        \"certificates\": [], \"x\": ["),
       "the authority https://timestamp.sigstore.dev/api/v1/timestamp has an empty certificate chain"},
      {edited("\"start\": \"2021-01-12T11:53:27Z\"", "\"start\": \"yesterday\""),
       "tlogs[0].publicKey.validFor.start is not a time: yesterday"},
  };
  // Each case starts again from its own text; ASSERT_FALSE stops at the first text that loads and
  // prints the error it was meant to produce.
  for (const auto& c : cases) {
    auto r = load_trusted_root(c.text);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace zz::sigstore
