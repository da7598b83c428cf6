/*
 * Drives sign_request and presign_url with vectors from sigv4_vectors.inc, comparing the canonical
 * request, string to sign, signature and added headers or presigned URL with botocore's answers.
 * request_of turns each vector into a SignableRequest and params_of into SigningParams, with fixed
 * credentials from credentials(). The vector's kind picks header signing or presigning and the S3
 * settings. Further tests cover leaving the session token unsigned, replacing caller-set signer
 * headers, rejected inputs and the encoding helpers.
 */
#include "platform/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zz::aws {
namespace {

// One expected case. kind is "header", "s3", "query" or "s3-query". result is the Authorization
// header for header kinds and the whole URL for presigned ones. added lists the headers the output
// must carry besides Authorization.
struct SigV4Vector {
  std::string name, kind, service, region, method, url;
  std::vector<net::HeaderField> headers;
  std::string body;
  bool token;
  int expires;
  std::string canonical_request, string_to_sign, signature, result;
  std::vector<net::HeaderField> added;
};

// Built once on first call. Tests below index it by position, so the order of the .inc entries
// matters.
const std::vector<SigV4Vector>& vectors() {
  static const std::vector<SigV4Vector> all = {
#include "sigv4_vectors.inc"
  };
  return all;
}

// Both use the same example key pair and differ only in the session token. They are static, so the
// returned references stay valid.
const Credentials& credentials(bool token) {
  static const Credentials plain{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};
  static const Credentials with_token{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                      "IQoJb3JpZ2luX2VjEXAMPLETOKEN//////////wEaCXVzLWVhc3QtMSJHMEUCIQ==", std::nullopt};
  return token ? with_token : plain;
}

SigningParams params_of(const SigV4Vector& v) {
  // 2026-01-02T03:04:05Z
  SigningParams p;
  p.region = v.region;
  p.service = v.service;
  // A fixed signing instant makes the vectors' dates and signatures reproducible.
  p.time = std::chrono::system_clock::from_time_t(1767323045);
  // rfind(..., 0) == 0 is a starts-with test, so "s3" and "s3-query" take the S3 settings and the
  // rest take the standard ones.
  p.settings = v.kind.rfind("s3", 0) == 0 ? SigningSettings::s3() : SigningSettings::standard();
  return p;
}

SignableRequest request_of(const SigV4Vector& v) {
  SignableRequest r;
  r.method = v.method;
  r.url = v.url;
  for (const auto& h : v.headers) r.headers.add(h.name, h.value);
  r.payload = v.body;
  return r;
}

TEST(SigV4, HeaderSigningMatchesBotocore) {
  int checked = 0;
  for (const SigV4Vector& v : vectors()) {
    // Only the header kinds are checked here; the query kinds belong to the presigning test.
    if (v.kind != "header" && v.kind != "s3") continue;
    auto out = sign_request(request_of(v), credentials(v.token), params_of(v));
    ASSERT_TRUE(out) << v.name << ": " << out.error().text;
    EXPECT_EQ(out->canonical_request, v.canonical_request) << v.name;
    EXPECT_EQ(out->string_to_sign, v.string_to_sign) << v.name;
    EXPECT_EQ(out->signature, v.signature) << v.name;
    EXPECT_EQ(out->headers.find("authorization").value_or(""), v.result) << v.name;
    for (const auto& h : v.added) EXPECT_EQ(out->headers.find(h.name).value_or("<missing>"), h.value) << v.name << " " << h.name;
    // The output must hold exactly the expected added headers plus Authorization.
    EXPECT_EQ(out->headers.size(), v.added.size() + 1) << v.name;
    ++checked;
  }
  // A count other than 8 means vectors were dropped or their kind no longer matches.
  EXPECT_EQ(checked, 8);
}

TEST(SigV4, PresigningMatchesBotocore) {
  int checked = 0;
  for (const SigV4Vector& v : vectors()) {
    if (v.kind != "query" && v.kind != "s3-query") continue;
    // The expiry comes from the vector, in seconds.
    auto out = presign_url(request_of(v), credentials(v.token), params_of(v), std::chrono::seconds(v.expires));
    ASSERT_TRUE(out) << v.name << ": " << out.error().text;
    EXPECT_EQ(out->canonical_request, v.canonical_request) << v.name;
    EXPECT_EQ(out->string_to_sign, v.string_to_sign) << v.name;
    EXPECT_EQ(out->url, v.result) << v.name;
    ++checked;
  }
  // Two presigned vectors are expected; a smaller count means some were skipped.
  EXPECT_EQ(checked, 2);
}

TEST(SigV4, SessionTokenCanBeLeftOutOfTheSignature) {
  // Relies on entry 1 of the vector file being the POST with a token.
  const SigV4Vector& v = vectors()[1];  // post_with_token
  SigningParams p = params_of(v);
  p.settings.sign_session_token = false;
  auto out = sign_request(request_of(v), credentials(true), p);
  ASSERT_TRUE(out);
  // With sign_session_token off, the token stays out of the canonical request, yet the header is
  // still sent.
  EXPECT_EQ(out->canonical_request.find("x-amz-security-token"), std::string::npos);
  EXPECT_TRUE(out->headers.contains("x-amz-security-token"));
}

// Stale X-Amz-Date and Authorization values set by the caller must not reach the signature. The
// result must equal that of the untouched vector.
TEST(SigV4, HeadersTheSignerOwnsAreReplaced) {
  const SigV4Vector& v = vectors()[0];
  SignableRequest r = request_of(v);
  r.headers.add("X-Amz-Date", "19990101T000000Z");
  r.headers.add("Authorization", "stale");
  auto out = sign_request(r, credentials(false), params_of(v));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signature, v.signature);
}

// Each case breaks one input. The error text is compared word for word, so the messages are part
// of what is tested.
TEST(SigV4, RefusesWhatCannotBeSigned) {
  const SigV4Vector& v = vectors()[0];
  struct Case {
    Credentials creds;
    std::string region;
    std::string url;
    const char* message;
  } cases[] = {
      {{"", "s", {}, {}}, "us-east-1", v.url, "the credentials have no access key id"},
      {{"a", "", {}, {}}, "us-east-1", v.url, "the credentials have no secret access key"},
      {credentials(false), "", v.url, "no signing region"},
      {credentials(false), "us-east-1", "ftp://x/", "invalid URL \"ftp://x/\": the scheme must be http or https"},
  };
  for (const Case& c : cases) {
    SignableRequest r = request_of(v);
    r.url = c.url;
    SigningParams p = params_of(v);
    p.region = c.region;
    auto out = sign_request(r, c.creds, p);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().text, c.message);
  }
  // 604800 seconds is seven days, and one second more is refused.
  auto presign = presign_url(request_of(v), credentials(false), params_of(v), std::chrono::seconds(604801));
  ASSERT_FALSE(presign);
  EXPECT_EQ(presign.error().text, "a presigned URL must expire within 1 to 604800 seconds, not 604801");
}

TEST(SigV4, Helpers) {
  // With the slash flag true, / is kept; ~ is unreserved and stays; % itself becomes %25.
  EXPECT_EQ(uri_encode("a b/c~d%", true), "a%20b/c~d%25");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // Dot segments are resolved and empty segments collapsed, but a trailing slash stays. Climbing
  // above the root and an empty path both give /.
  EXPECT_EQ(remove_dot_segments("/a/./b/../../c//d/"), "/c/d/");
  EXPECT_EQ(remove_dot_segments("/.."), "/");
  EXPECT_EQ(remove_dot_segments(""), "/");
  // Pairs sort by name and then by value, a bare name gets an empty value, and values are
  // re-encoded, so a space becomes %20.
  EXPECT_EQ(canonical_query("b=2&a=3&a=1&c&d=x y"), "a=1&a=3&b=2&c=&d=x%20y");
  // Valid escapes are decoded and re-encoded in upper-case hex, so %7e becomes ~ and %2f becomes
  // %2F. The invalid %zz keeps its % as %25.
  EXPECT_EQ(canonical_query("k=%7e%2f%zz"), "k=~%2F%25zz");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zz::aws
