/*
 * Tests the S3 refusal mapping. `map_s3_error` reads the HTTP status and the Code, Message and
 * Region elements of an S3 XML error body, then picks an `ErrorKind` plus a fixed hint. It builds
 * the message as the call label, the status, then "Code: Message." and the hint. Two helpers are
 * checked alongside it: `xml_tag_text`, a substring search for an element's text, and
 * `lossy_utf8`, which replaces ill-formed UTF-8.
 */
#include "components/edges/control/s3_refusal.hpp"

#include <gtest/gtest.h>

namespace zz::control {
namespace {

// Builds an S3-style error document. `extra` lands after Message, for example a Region element.
std::string error_doc(std::string code, std::string message, std::string extra = "") {
  return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message + "</Message>" + extra +
         "</Error>";
}

// One refusal case: the status and body given, and the kind and full message expected.
struct Row {
  std::uint16_t status;
  std::string body;
  ErrorKind kind;
  std::string message;
};

TEST(MapS3Error, EveryRowOfTheRefusalTable) {
  const std::string label = "PutObject s3://b/k";
  // Region hints come from 301, or from 400 with AuthorizationHeaderMalformed. 404 or NoSuchBucket
  // means a missing bucket, and AccessDenied maps to `Credentials`. Throttling codes, 429 and 500
  // are `Retryable`. Anything else is `Platform` with no hint, and code matching is
  // case-sensitive. A message that already ends in "." gets a second one, and a missing Code
  // leaves nothing before the colon.
  const std::vector<Row> rows = {
      {301, error_doc("PermanentRedirect", "moved", "<Region>us-west-2</Region>"), ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 301: PermanentRedirect: moved. The bucket is in another region "
       "(us-west-2). The artifact bucket must be in the sandbox's region, where the image build reads it."},
      {301, "", ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 301: the service sent no error code. The bucket is in another region. "
       "The artifact bucket must be in the sandbox's region, where the image build reads it."},
      {400, error_doc("AuthorizationHeaderMalformed", "wrong region"), ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 400: AuthorizationHeaderMalformed: wrong region. The bucket is in "
       "another region. The artifact bucket must be in the sandbox's region, where the image build reads it."},
      {404, "", ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 404: the service sent no error code. The bucket does not exist in this "
       "account and region."},
      {400, error_doc("NoSuchBucket", "gone"), ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 400: NoSuchBucket: gone. The bucket does not exist in this account and "
       "region."},
      {403, error_doc("AccessDenied", "Access Denied"), ErrorKind::Credentials,
       "PutObject s3://b/k failed with HTTP 403: AccessDenied: Access Denied. The identity is not allowed this call: "
       "an upload needs s3:PutObject on the bucket and key prefix."},
      {429, "", ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 429: the service sent no error code. Throttled; retry the identical "
       "request."},
      {503, error_doc("SlowDown", "Reduce your request rate."), ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 503: SlowDown: Reduce your request rate.. Throttled; retry the identical "
       "request."},
      {400, error_doc("Throttling", "Rate exceeded"), ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 400: Throttling: Rate exceeded. Throttled; retry the identical request."},
      {400, error_doc("ThrottlingException", ""), ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 400: ThrottlingException: . Throttled; retry the identical request."},
      {500, error_doc("InternalError", "oops"), ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 500: InternalError: oops. A service fault; retry the identical request."},
      {204, "", ErrorKind::Platform, "PutObject s3://b/k failed with HTTP 204: the service sent no error code."},
      {400, "<Error><Message>only a message</Message></Error>", ErrorKind::Platform,
       "PutObject s3://b/k failed with HTTP 400: : only a message."},
      {400, error_doc("slowdown", "case matters"), ErrorKind::Platform,
       "PutObject s3://b/k failed with HTTP 400: slowdown: case matters."},
  };
  for (const Row& row : rows) {
    Error e = map_s3_error(label, row.status, row.body);
    EXPECT_EQ(e.kind, row.kind) << row.message;
    EXPECT_EQ(e.message, row.message);
    // Mapped refusals carry no wire kind and no wrapped cause.
    EXPECT_FALSE(e.wire_kind);
    EXPECT_FALSE(e.source);
  }
}

TEST(XmlTagText, FindsTheFirstElementWithoutParsing) {
  // Text is trimmed of surrounding spaces, and only the first exact "<Tag>" counts.
  EXPECT_EQ(xml_tag_text("<a><Account> 123 </Account></a>", "Account"), "123");
  EXPECT_EQ(xml_tag_text("<Code>A</Code><Code>B</Code>", "Code"), "A");
  // A tag with attributes or a namespace prefix is not the same literal tag, so it is not found.
  EXPECT_EQ(xml_tag_text("<Code x=\"1\">A</Code>", "Code"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<s:Code>A</s:Code>", "Code"), std::nullopt);
  // Entities are left encoded. A missing close, or a close that comes only before the open, gives
  // nothing.
  EXPECT_EQ(xml_tag_text("<Code>A &amp; B</Code>", "Code"), "A &amp; B");
  EXPECT_EQ(xml_tag_text("<Code>unclosed", "Code"), std::nullopt);
  EXPECT_EQ(xml_tag_text("</Code><Code>", "Code"), std::nullopt);
}

TEST(LossyUtf8, ReplacesWhatIsNotUtf8) {
  // Well-formed input passes through unchanged, and a lone bad byte becomes one replacement
  // sequence.
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // This three-byte sequence is rejected byte by byte, giving three replacements.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A truncated sequence is one ill-formed subpart: one replacement, not one per byte.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  // A truncated sequence at the end of input also collapses to one replacement.
  EXPECT_EQ(lossy_utf8("x\xF0\x9F\x98"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zz::control
