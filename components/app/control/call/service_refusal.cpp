/*
 * Turns a refused control response into an Error whose kind and text come from its status, its
 * x-amzn-ErrorType header and the message in its JSON body. map_service_error reads the message
 * through service_error_message. It then lets judge pick a kind and explanation, telling it
 * whether a message was present. Finally it joins the operation, status, the service's words and
 * the explanation into one text, and the kind decides between retrying and failing at once.
 */
#include "components/app/control/call/service_refusal.hpp"

#include <tuple>

#include "components/app/control/call/call_control.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/typed.hpp"

namespace zz::control {

// The JSON body of a refusal. Every member may be absent or null.
struct ServiceErrorWire {
  std::optional<std::string> message;
  std::optional<std::string> quota_code;
  std::optional<std::string> service_code;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
};

}  // namespace zz::control

// Maps the camelCase JSON keys onto the fields so read_document can fill a ServiceErrorWire.
template <>
struct zz::json::RecordShape<zz::control::ServiceErrorWire> {
  using W = zz::control::ServiceErrorWire;
  static constexpr std::string_view name = "ServiceErrorWire";
  static constexpr auto members =
      std::make_tuple(member("message", &W::message), member("quotaCode", &W::quota_code),
                      member("serviceCode", &W::service_code), member("resourceType", &W::resource_type),
                      member("resourceId", &W::resource_id));
};

namespace zz::control {
namespace {

constexpr std::string_view kValidationText =
    "ValidationException — the service refused a value. Every constraint the pinned service model states on a "
    "member this client sends is checked locally before the call — min as well as max, pattern, and enum, because "
    "nothing else validates a request here: this client signs with its own SigV4 signer (zz::aws) and sends with "
    "Boost.Beast, so botocore's VALIDATED_METADATA_ATTRS never applies to it. So reaching this status means a "
    "constraint this client does not yet check, and closing it is a guard in components/app/control/ plus a line "
    "in tools/check-model-drift.";

constexpr std::string_view kNullMessageDenial =
    "AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the signature of a "
    "region that does not carry VuzevORo, and it is indistinguishable from a genuine IAM denial except that a real "
    "denial names the principal and the action (docs/PLATFORM.md, 'Calling an unpriced region returns "
    "AccessDeniedException with a null message'). Check the region before the policy.";

// What judge picks; map_service_error puts the operation, status and message in front of the
// explanation.
struct Verdict {
  ErrorKind kind;
  std::string explanation;
};

// The header is checked first, so a named ThrottlingException is Retryable whatever its status,
// even a 400 or 403 that the switch would make permanent.
Verdict judge(const ControlResponse& response, bool has_message) {
  const unsigned status = response.status;
  if (response.error_type && *response.error_type == "ThrottlingException") {
    return {ErrorKind::Retryable, codec::cat("ThrottlingException, named by the x-amzn-ErrorType header on an HTTP ",
                                             status, " — retry the identical request.")};
  }
  switch (status) {
    case 400: return {ErrorKind::Platform, std::string(kValidationText)};
    case 402:
      return {ErrorKind::Platform, "ServiceQuotaExceededException — an account limit, not a request defect."};
    case 403:
      // has_message is false when the body did not parse, had no message, or had only a blank one,
      // so all three cases get the null-message explanation.
      if (has_message) {
        return {ErrorKind::Credentials,
                "AccessDeniedException, with a message — so this is a genuine denial rather than the null-message "
                "region trap."};
      }
      return {ErrorKind::Credentials, std::string(kNullMessageDenial)};
    case 404: return {ErrorKind::Platform, "ResourceNotFoundException — the image or ZizorIR does not exist."};
    case 409:
      return {ErrorKind::Platform,
              "ConflictException — the resource is in a state that forbids this call. An image in CREATING refuses "
              "deletion, which is why teardown retries."};
    // A 429 without the header is still Retryable.
    case 429: return {ErrorKind::Retryable, "ThrottlingException — retry the identical request."};
    default: break;
  }
  // Only statuses the switch left over reach here: every 5xx is Retryable, while unlisted 4xx and
  // anything below 400 get the Platform verdict, e.g. 503 retries but 401 does not.
  if (status >= 500) {
    return {ErrorKind::Retryable, "InternalServerException — a service fault, retry the identical request."};
  }
  return {ErrorKind::Platform,
          "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these "
          "operations."};
}

}  // namespace

std::optional<std::string> service_error_message(std::string_view body) {
  auto wire = json::read_document<ServiceErrorWire>(body);
  if (!wire || !wire->message) return std::nullopt;
  // Trimming before the emptiness test means a message of only blanks counts as none, and a
  // returned message carries no surrounding blanks.
  std::string_view trimmed = codec::trim_blanks(*wire->message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Error map_service_error(std::string_view operation, const ControlResponse& response) {
  const std::optional<std::string> message = service_error_message(response.body);
  Verdict verdict = judge(response, message.has_value());
  std::string said = message ? codec::cat("the service said ", *message) : std::string("the service sent no message");
  // Example: operation X, status 404 and message "no such image" give "X failed with HTTP 404: the
  // service said no such image. ResourceNotFoundException — …".
  return Error(verdict.kind, codec::cat(operation, " failed with HTTP ", unsigned{response.status}, ": ", said, ". ",
                                        verdict.explanation));
}

}  // namespace zz::control
