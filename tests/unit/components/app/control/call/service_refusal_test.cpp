/*
 * Tests how map_service_error turns a failed ControlResponse into an Error, and how
 * service_error_message reads a message out of a JSON body. Every mapped message has the form
 * '<operation> failed with HTTP <status>: <said>. <explanation>'. <said> quotes the trimmed
 * service message or says that none was sent. The status picks the kind and the explanation,
 * except that the exact error type ThrottlingException makes even a 400 Retryable. The message
 * reader gives nothing for malformed JSON, duplicate or mis-cased keys, wrongly typed members and
 * trailing text.
 */
#include <gtest/gtest.h>

#include <string>

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/call/service_refusal.hpp"

namespace zz::control {
namespace {

// The explanation for a 400 that is not throttling. It is compared verbatim, so any change to the
// mapper's wording must be made here too.
const std::string kValidation =
    "ValidationException — the service refused a value. Every constraint the pinned service model states on a "
    "member this client sends is checked locally before the call — min as well as max, pattern, and enum, because "
    "nothing else validates a request here: this client signs with its own SigV4 signer (zz::aws) and sends with "
    "Boost.Beast, so botocore's VALIDATED_METADATA_ATTRS never applies to it. So reaching this status means a "
    "constraint this client does not yet check, and closing it is a guard in components/app/control/ plus a line "
    "in tools/check-model-drift.";
const std::string kQuota = "ServiceQuotaExceededException — an account limit, not a request defect.";
const std::string kDeniedWithMessage =
    "AccessDeniedException, with a message — so this is a genuine denial rather than the null-message region trap.";
// Chosen for a 403 whose message is null or only whitespace. A non-blank message selects
// kDeniedWithMessage instead, and the kind is Credentials either way.
const std::string kDeniedNoMessage =
    "AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the signature of a "
    "region that does not carry VuzevORo, and it is indistinguishable from a genuine IAM denial except that a real "
    "denial names the principal and the action (docs/PLATFORM.md, 'Calling an unpriced region returns "
    "AccessDeniedException with a null message'). Check the region before the policy.";
const std::string kNotFound = "ResourceNotFoundException — the image or ZizorIR does not exist.";
const std::string kConflict =
    "ConflictException — the resource is in a state that forbids this call. An image in CREATING refuses deletion, "
    "which is why teardown retries.";
const std::string kThrottled = "ThrottlingException — retry the identical request.";
const std::string kFault = "InternalServerException — a service fault, retry the identical request.";
// Expected for statuses outside the handled ones, such as 100, 301, 401, 405, 408, 410, 428, 430
// and 499. Every 5xx row instead gets kFault.
const std::string kUnmodeled =
    "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these operations.";

// One table row: the response fed in, then the expected kind, the middle clause of the message and
// the explanation that ends it.
struct Row {
  std::uint16_t status;
  std::optional<std::string> error_type;
  std::string body;
  ErrorKind kind;
  std::string said;
  std::string explanation;
};

TEST(MapServiceError, EveryRowOfTheRefusalTable) {
  // The padding shows the message is trimmed before it is quoted, so it appears as 'bad value'.
  const std::string msg = R"({"message":"  bad value  "})";
  // The first two rows show the error type deciding over the status: a 400 with
  // ThrottlingException is Retryable, and its explanation names the header and the actual status
  // instead of using kThrottled. The 502 with an HTML body reads as no message because the body is
  // not JSON.
  const std::vector<Row> rows = {
      {429, "ThrottlingException", "", ErrorKind::Retryable, "the service sent no message",
       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 429 — retry the identical request."},
      {400, "ThrottlingException", msg, ErrorKind::Retryable, "the service said bad value",
       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 400 — retry the identical request."},
      {400, "ValidationException", msg, ErrorKind::Platform, "the service said bad value", kValidation},
      {402, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kQuota},
      {403, std::nullopt, R"({"message":"User arn:x is not authorized"})", ErrorKind::Credentials,
       "the service said User arn:x is not authorized", kDeniedWithMessage},
      {403, std::nullopt, R"({"message":null})", ErrorKind::Credentials, "the service sent no message", kDeniedNoMessage},
      {403, std::nullopt, R"({"message":"   \t "})", ErrorKind::Credentials, "the service sent no message",
       kDeniedNoMessage},
      {404, std::nullopt, msg, ErrorKind::Platform, "the service said bad value", kNotFound},
      {409, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kConflict},
      {429, std::nullopt, "", ErrorKind::Retryable, "the service sent no message", kThrottled},
      {500, std::nullopt, "", ErrorKind::Retryable, "the service sent no message", kFault},
      {502, std::nullopt, "<html><body>Bad Gateway</body></html>", ErrorKind::Retryable, "the service sent no message",
       kFault},
      {599, std::nullopt, "", ErrorKind::Retryable, "the service sent no message", kFault},
      {100, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {301, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {401, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {405, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {408, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {410, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {428, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {430, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
      {499, std::nullopt, "", ErrorKind::Platform, "the service sent no message", kUnmodeled},
  };
  // Each row uses the same operation. For the 404 row the expected text is 'GetZizorir failed with
  // HTTP 404: the service said bad value. ' followed by kNotFound.
  for (const Row& row : rows) {
    ControlResponse response{row.status, row.error_type, row.body};
    Error e = map_service_error("GetZizorir", response);
    EXPECT_EQ(e.kind, row.kind) << row.status;
    // A service error built from a response carries no wire_kind and no source in any row.
    EXPECT_FALSE(e.wire_kind);
    EXPECT_FALSE(e.source);
    EXPECT_EQ(e.message, "GetZizorir failed with HTTP " + std::to_string(row.status) + ": " + row.said + ". " +
                             row.explanation);
  }
}

// Only the exact spelling ThrottlingException overrides the status. A ValidationException on a 500
// stays Retryable as 500 dictates, and the lower-case spelling on a 400 stays Platform.
TEST(MapServiceError, AnErrorTypeOtherThanThrottlingDoesNotDecide) {
  Error e = map_service_error("RunZizorir", ControlResponse{500, "ValidationException", ""});
  EXPECT_EQ(e.kind, ErrorKind::Retryable);
  e = map_service_error("RunZizorir", ControlResponse{400, "throttlingexception", ""});
  EXPECT_EQ(e.kind, ErrorKind::Platform);
}

// Each of these must read as no message: empty or non-JSON text, a capitalised key, a repeated
// key, a number, a numeric quotaCode, text after the object, a non-object top level, null, and a
// bare string.
TEST(ServiceErrorMessage, BodiesThatCarryNoMessage) {
  const std::vector<std::string> bodies = {
      "",
      "not json",
      R"({"Message":"capital"})",
      R"({"message":"one","message":"two"})",
      R"({"message":5})",
      R"({"message":"x","quotaCode":7})",
      R"({"message":"x"} trailing)",
      R"(["a"]x)",
      "null",
      R"("message")",
  };
  for (const auto& body : bodies) EXPECT_EQ(service_error_message(body), std::nullopt) << body;
}

TEST(ServiceErrorMessage, BodiesThatCarryOne) {
  EXPECT_EQ(service_error_message(R"({"message":"  hi  "})"), "hi");
  EXPECT_EQ(service_error_message(R"( {"message":"hi","quotaCode":null,"other":[1,{"a":2}]} )"), "hi");
  EXPECT_EQ(service_error_message(R"({"resourceId":"r","message":"m\u00e9"})"), "m\xC3\xA9");
}

}  // namespace
}  // namespace zz::control
