/*
 * Checks single request members against service-model limits using hand-written byte scans. A
 * failed check returns InvalidArg with a message naming the member, the limit and
 * SERVICE_MODEL_VERSION. The regular-expression strings are only quoted in those messages;
 * predicates such as matches_role_arn and is_log_group_char do the matching. Version and
 * NonBlankString share check_blank_shape and differ only in the texts passed through
 * BlankShapeTexts. Each check tests lengths before characters and stops at the first rule broken.
 * The two hook-timeout factories are the only code that can construct RunHookTimeout and
 * BuildHookTimeout, whose constructors are private and befriend them.
 */
#include "components/app/control/model/shape_checks.hpp"

#include <cstdio>

#include "components/app/control/model/image_state.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::control {
namespace {

using codec::cat;
using codec::quote;

// This ceiling is shared by the Version, NonBlankString and RoleArn checks and is compared against
// byte counts from size().
constexpr std::size_t kShapeCeiling = 2048;
constexpr std::size_t kLogGroupCeiling = 512;
constexpr std::size_t kLogStreamShapeCeiling = 512;
// The shape's ceiling less the "/" and 16 hex digits appended to every configured stream.
constexpr std::size_t kLogStreamCeiling = kLogStreamShapeCeiling - 17;
// A RoleArn shorter than this fails before the pattern scan. A bare role name therefore gets the
// length message, which suggests the full ARN form.
constexpr std::size_t kRoleArnMinimum = 20;

// These patterns appear only inside error messages; the functions below implement them with
// character tests.
constexpr std::string_view kBlankPattern = "[^\\s]+";
constexpr std::string_view kRoleArnPattern = "arn:aws[a-z\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\-_/]+";
constexpr std::string_view kLogGroupPattern = "[a-zA-Z0-9_\\-/.#]+";
constexpr std::string_view kLogStreamPattern = "[^:*]*";

// These are the bytes check_blank_shape refuses: space, tab, line feed, form feed and carriage
// return.
bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One character in single quotes with the escapes debugging output uses: '\n', ' ', '\u{c}'.
std::string quote_char(char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
  }
  return cat("'", c, "'");
}

// Holds per-shape wording so one routine serves both blank-string shapes. The callers fill it with
// string literals.
struct BlankShapeTexts {
  std::string_view shape;        // "Version", "NonBlankString"
  std::string_view empty_tail;   // the advice after the empty-value sentence
  std::string_view pasted_what;  // "A version pasted from a terminal", "A URI pasted from a console"
};

// Tests for emptiness, then the 2048-byte ceiling, then scans for the first whitespace byte and
// names it. For example, value "1.0\n" fails with quote_char giving '\n'. An empty Status means
// all three tests passed.
Status check_blank_shape(std::string_view member, std::string_view value, const BlankShapeTexts& t) {
  if (value.empty()) {
    return fail(ErrorKind::InvalidArg,
                cat(member, " is empty, but the ", t.shape,
                    " shape requires at least 1 character (service model ", SERVICE_MODEL_VERSION,
                    "). ", t.empty_tail));
  }
  if (value.size() > kShapeCeiling) {
    return fail(ErrorKind::InvalidArg, cat(member, " is ", value.size(), " characters, over the ",
                                           t.shape, " ceiling of ", kShapeCeiling, " (service model ",
                                           SERVICE_MODEL_VERSION, ")."));
  }
  for (char c : value) {
    if (is_ascii_whitespace(c)) {
      return fail(ErrorKind::InvalidArg,
                  cat(member, " ", quote(value), " contains whitespace (", quote_char(c), "), which the ",
                      t.shape, " pattern ", quote(kBlankPattern),
                      " forbids anywhere in the value (service model ", SERVICE_MODEL_VERSION, "). ",
                      t.pasted_what, " carries a trailing newline and looks fine; this is that."));
    }
  }
  return {};
}

bool is_role_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '=' || c == ',' || c == '.' || c == '@' || c == '_' || c == '/' || c == '-';
}

// Consumes v from the front one part at a time, and any mismatch returns false. Trace:
// "arn:aws-cn:iam::123456789012:role/app" takes "arn:aws" and skips "-cn". It then takes ":iam::",
// twelve digits and ":role", and accepts "/app" because every byte is a name character.
bool matches_role_arn(std::string_view v) {
  auto take = [&v](std::string_view prefix) {
    if (v.substr(0, prefix.size()) != prefix) return false;
    v.remove_prefix(prefix.size());
    return true;
  };
  if (!take("arn:aws")) return false;
  while (!v.empty() && ((v[0] >= 'a' && v[0] <= 'z') || v[0] == '-')) v.remove_prefix(1);
  if (!take(":iam::")) return false;
  // Exactly twelve digits are consumed. An eleven-digit account leaves ':' where a digit is
  // expected and fails here, while a thirteen-digit account fails the ":role" take.
  for (int i = 0; i < 12; ++i) {
    if (v.empty() || v[0] < '0' || v[0] > '9') return false;
    v.remove_prefix(1);
  }
  if (!take(":role")) return false;
  // The optional "/" is itself a name character, so it needs no branch of its own.
  if (v.empty()) return false;
  for (char c : v) {
    if (!is_role_name_char(c)) return false;
  }
  return true;
}

bool is_log_group_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '/' || c == '.' || c == '#';
}

// Builds the shared out-of-range text. Each factory passes its own ceiling and the other family's,
// so the message can contrast them.
std::string hook_range_message(std::string_view family, std::uint32_t seconds, std::uint32_t ceiling,
                               std::uint32_t other_ceiling) {
  return cat(family, " timeout of ", seconds, "s is outside the accepted range 1..", ceiling,
             " (service model ", SERVICE_MODEL_VERSION,
             "). The two hook families have ceilings 60x apart — ", family, " caps at ", ceiling,
             "s while the other family caps at ", other_ceiling,
             "s — because a build hook waits on a Dockerfile and a run hook waits on a daemon that is "
             "already booted (docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the "
             "service model states it').");
}

}  // namespace

// Accepts any value of 1 to 2048 bytes with no whitespace byte; the texts change only the wording
// of a refusal.
Status check_version_shape(std::string_view member, std::string_view value) {
  return check_blank_shape(
      member, value,
      {"Version",
       "Omit the member entirely to let the service choose — an absent version and a blank one are "
       "different requests, and only the first is legal.",
       "A version pasted from a terminal"});
}

Status check_non_blank(std::string_view member, std::string_view value) {
  return check_blank_shape(member, value,
                           {"NonBlankString",
                            "The shape's own documentation reads 'a string which is not empty or "
                            "blank (only whitespace)'.",
                            "A URI pasted from a console"});
}

// A value under 20 bytes is refused before any pattern test, and the message echoes it inside a
// full ARN template.
Status check_role_arn(std::string_view member, std::string_view value) {
  const std::size_t length = value.size();
  if (length < kRoleArnMinimum) {
    return fail(ErrorKind::InvalidArg,
                cat(member, " ", quote(value), " is ", length,
                    " characters, under the RoleArn minimum of ", kRoleArnMinimum, " (service model ",
                    SERVICE_MODEL_VERSION,
                    "). A value this short is almost always a role *name* where the ARN was wanted — "
                    "`arn:aws:iam::<12-digit-account>:role/",
                    value, "` is the shape."));
  }
  if (length > kShapeCeiling) {
    return fail(ErrorKind::InvalidArg,
                cat(member, " is ", length, " characters, over the RoleArn ceiling of ",
                    kShapeCeiling, " (service model ", SERVICE_MODEL_VERSION, ")."));
  }
  // Reached only by values of 20 to 2048 bytes.
  if (!matches_role_arn(value)) {
    return fail(
        ErrorKind::InvalidArg,
        cat(member, " ", quote(value), " does not match the RoleArn pattern ", quote(kRoleArnPattern),
            " (service model ", SERVICE_MODEL_VERSION,
            "). It wants `arn:aws:iam::` then **exactly twelve digits** of account id then `:role/` "
            "and a name — so the three things this catches are a role name passed as an ARN, an ARN "
            "for some other service, and an account id with a digit dropped. Rejected here rather "
            "than by AWS because for buildRoleArn the create call happens *after* the artifact "
            "upload, so the service's answer costs you the upload first. Whether the role exists and "
            "grants logs on ",
            DEFAULT_LOG_GROUP_PREFIX,
            "/* is not checkable locally and is still the service's answer to give."));
  }
  return {};
}

// Fails on the first byte outside the set, such as a colon, space or non-ASCII byte. The message
// quotes the whole group but not the offending byte.
Status check_log_group(std::string_view group) {
  if (group.empty()) {
    return fail(ErrorKind::InvalidArg,
                cat("logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString "
                    "shape requires at least 1 character (service model ",
                    SERVICE_MODEL_VERSION,
                    "). Omit the setting entirely to take the service default — a service-created "
                    "group under ",
                    DEFAULT_LOG_GROUP_PREFIX, "/<image-name>."));
  }
  if (const std::size_t length = group.size(); length > kLogGroupCeiling) {
    return fail(ErrorKind::InvalidArg,
                cat("logging.cloudWatch.logGroup is ", length,
                    " characters, over the CloudWatchLoggingLogGroupString ceiling of ",
                    kLogGroupCeiling, " (service model ", SERVICE_MODEL_VERSION, ")."));
  }
  for (char c : group) {
    if (!is_log_group_char(c)) {
      return fail(ErrorKind::InvalidArg,
                  cat("logging.cloudWatch.logGroup ", quote(group),
                      " does not match the CloudWatchLoggingLogGroupString pattern ",
                      quote(kLogGroupPattern), " (service model ", SERVICE_MODEL_VERSION,
                      ") — letters, digits, and `_ - / . #` only. A colon usually means an ARN was "
                      "pasted where the group *name* was wanted. Rejected here rather than by AWS "
                      "because the create call happens after the artifact upload, so the service's "
                      "answer costs you the upload first."));
    }
  }
  return {};
}

Status check_log_stream(std::string_view stream) {
  if (stream.empty()) {
    return fail(ErrorKind::InvalidArg,
                cat("logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString "
                    "shape requires at least 1 character (service model ",
                    SERVICE_MODEL_VERSION,
                    "). Omit the setting to let the service name the streams inside the configured "
                    "group."));
  }
  // The limit is 495 bytes rather than the shape's 512, so that a 495-byte name plus the 17-byte
  // suffix reaches exactly 512.
  if (const std::size_t length = stream.size(); length > kLogStreamCeiling) {
    return fail(
        ErrorKind::InvalidArg,
        cat("logging.cloudWatch.logStream is ", length, " characters, over this client's ceiling of ",
            kLogStreamCeiling, ". The shape's own ceiling is ", kLogStreamShapeCeiling,
            " (service model ", SERVICE_MODEL_VERSION,
            "), and the client always appends a 17-character per-build discriminator (`/` + 16 hex) "
            "— one image build is three VMs writing three streams, and the member is an exact stream "
            "name, so a fixed configured name would collapse every build's streams into one. The "
            "discriminator is what keeps them tellable apart, and it needs its room."));
  }
  // Only ':' and '*' are refused here, and the first one found is named in the message.
  for (char c : stream) {
    if (c == ':' || c == '*') {
      return fail(ErrorKind::InvalidArg,
                  cat("logging.cloudWatch.logStream ", quote(stream), " contains ", quote_char(c),
                      ", which the CloudWatchLoggingLogStreamString pattern ", quote(kLogStreamPattern),
                      " forbids anywhere in the value (service model ", SERVICE_MODEL_VERSION,
                      "). A `*` usually means a prefix or glob was intended — the member is an exact "
                      "stream name, prefixes are unsupported, and this client's own per-build suffix "
                      "is how a configured name behaves like one."));
    }
  }
  return {};
}

// Zero and anything above 60 fail, while 1 and 60 both pass. Because the constructor is private,
// any RunHookTimeout in hand is within range.
Result<RunHookTimeout> run_hook_timeout(std::uint32_t seconds) {
  if (seconds < 1 || seconds > RunHookTimeout::MAX_SECS) {
    return fail(ErrorKind::InvalidArg,
                hook_range_message("zizorirHooks", seconds, RunHookTimeout::MAX_SECS,
                                   BuildHookTimeout::MAX_SECS));
  }
  return RunHookTimeout(seconds);
}

// Uses the same bounds logic with a 3600-second ceiling, so 3600 passes and 3601 fails with a
// message that also quotes the run family's 60.
Result<BuildHookTimeout> build_hook_timeout(std::uint32_t seconds) {
  if (seconds < 1 || seconds > BuildHookTimeout::MAX_SECS) {
    return fail(ErrorKind::InvalidArg,
                hook_range_message("zizorirImageHooks", seconds, BuildHookTimeout::MAX_SECS,
                                   RunHookTimeout::MAX_SECS));
  }
  return BuildHookTimeout(seconds);
}

}  // namespace zz::control
