/*
 * Turns an S3 or STS error reply into an Error. The body is first made valid UTF-8, its Code and
 * Message elements are found by plain text search, and judge picks the kind and an explanation
 * from the status and code. Redirect and missing-bucket replies are Precondition, 403 is
 * Credentials, throttling and 5xx are Retryable, and anything else is Platform with no
 * explanation.
 */
#include "components/edges/control/s3_refusal.hpp"

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::control {
namespace {

struct Verdict {
  ErrorKind kind;
  std::string explanation;
};

Verdict judge(std::uint16_t status, std::string_view code, std::string_view body) {
  // The region mismatch is tested first, so a 301 or a malformed authorization header is never
  // judged as throttling or a fault. The reply's Region element is named when present.
  if (status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed") {
    std::optional<std::string> region = xml_tag_text(body, "Region");
    return {ErrorKind::Precondition,
            codec::cat("The bucket is in another region", region ? codec::cat(" (", *region, ")") : std::string(),
                       ". The artifact bucket must be in the sandbox's region, where the image build reads it.")};
  }
  if (status == 404 || code == "NoSuchBucket") {
    return {ErrorKind::Precondition, "The bucket does not exist in this account and region."};
  }
  if (status == 403) {
    return {ErrorKind::Credentials,
            "The identity is not allowed this call: an upload needs s3:PutObject on the bucket and key prefix."};
  }
  if (status == 429 || code == "SlowDown" || code == "Throttling" || code == "ThrottlingException") {
    return {ErrorKind::Retryable, "Throttled; retry the identical request."};
  }
  if (status >= 500) return {ErrorKind::Retryable, "A service fault; retry the identical request."};
  // An empty explanation leaves a trailing ". " on the message, and map_s3_error trims the space
  // so it ends with the period.
  return {ErrorKind::Platform, ""};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  // One replacement per maximal ill-formed subpart, as the reply reader's excerpt does, so a
  // truncated sequence counts as one character wherever a body is quoted.
  return json::utf8_lossy_prefix(bytes, bytes.size());
}

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = codec::cat("<", tag, ">");
  const std::string close = codec::cat("</", tag, ">");
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t content = start + open.size();
  // The close tag is searched only after the open one, so in "</Code><Code>X</Code>" the result is
  // X.
  const std::size_t end = text.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(codec::trim_blanks(text.substr(content, end - content)));
}

Error map_s3_error(std::string_view label, std::uint16_t status, std::string_view body) {
  const std::string text = lossy_utf8(body);
  const std::string code = xml_tag_text(text, "Code").value_or("");
  const std::string message = xml_tag_text(text, "Message").value_or("");
  // With neither code nor message the reply reads "the service sent no error code"; with only one
  // of them, the other side of ": " is empty.
  const std::string said =
      (!code.empty() || !message.empty()) ? codec::cat(code, ": ", message) : std::string("the service sent no error code");
  Verdict verdict = judge(status, code, text);
  std::string full = codec::cat(label, " failed with HTTP ", unsigned{status}, ": ", said, ". ", verdict.explanation);
  while (!full.empty() && (full.back() == ' ' || full.back() == '\t' || full.back() == '\n' || full.back() == '\r')) {
    full.pop_back();
  }
  return Error(verdict.kind, std::move(full));
}

}  // namespace zz::control
