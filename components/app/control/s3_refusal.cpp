/*
 * Turns a failed S3 response into an Error. map_s3_error repairs the body into valid UTF-8 with
 * lossy_utf8 and pulls the Code and Message tags out with xml_tag_text. It then hands status, code
 * and text to judge, whose verdict picks the error kind and adds an explanation. Tags are found by
 * plain text search, not by XML parsing.
 */
#include "components/app/control/s3_refusal.hpp"

#include "components/app/control/service_refusal.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

// The kind becomes the Error's kind, and the explanation is appended to the message. An empty
// explanation leaves only what the service said.
struct Verdict {
  ErrorKind kind;
  std::string explanation;
};

// The checks run in order and the first match wins. A 301 or redirect code is reported as a region
// problem before 404 or 403 are considered, and a 503 with SlowDown gets the throttling text
// rather than the fault text.
Verdict judge(std::uint16_t status, std::string_view code, std::string_view body) {
  if (status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed") {
    // The region is read from the body; without a Region tag the parenthesis is simply left out.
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
  // Anything else, such as a 400 with an unrecognised code, becomes kind Platform with no
  // explanation.
  return {ErrorKind::Platform, ""};
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads s[0], so s must be non-empty; lossy_utf8 calls it only inside its !bytes.empty() loop.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are excluded as lead bytes because they could only start overlong two-byte forms.
  // Lead bytes above F4 would encode past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // Only the second byte's range is narrowed: for E0 and F0 against overlong forms, for ED
    // against surrogates, and for F4 against values past U+10FFFF. Later bytes must be 80–BF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t len = utf8_sequence_length(bytes);
    // An invalid byte becomes U+FFFD and is skipped alone, so decoding resumes at the next byte.
    // E2 28 A1 gives FFFD, "(", FFFD.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      len = 1;
    } else {
      out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  return out;
}

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = codec::cat("<", tag, ">");
  const std::string close = codec::cat("</", tag, ">");
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t content = start + open.size();
  // The close tag is searched only after the first open tag. The text between them is returned
  // trimmed of blanks.
  const std::size_t end = text.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_blanks(text.substr(content, end - content)));
}

Error map_s3_error(std::string_view label, std::uint16_t status, std::string_view body) {
  const std::string text = lossy_utf8(body);
  const std::string code = xml_tag_text(text, "Code").value_or("");
  const std::string message = xml_tag_text(text, "Message").value_or("");
  // With neither a code nor a message, the fixed text is used. With only one of them, the other
  // side of ": " stays empty.
  const std::string said =
      (!code.empty() || !message.empty()) ? codec::cat(code, ": ", message) : std::string("the service sent no error code");
  Verdict verdict = judge(status, code, text);
  std::string full = codec::cat(label, " failed with HTTP ", unsigned{status}, ": ", said, ". ", verdict.explanation);
  // An empty explanation would leave the message ending in ". ", so trailing whitespace is
  // stripped.
  while (!full.empty() && (full.back() == ' ' || full.back() == '\t' || full.back() == '\n' || full.back() == '\r')) {
    full.pop_back();
  }
  return Error(verdict.kind, std::move(full));
}

}  // namespace zz::control
