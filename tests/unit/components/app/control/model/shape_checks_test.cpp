/*
 * Tests the local shape checks run before a request is sent. Each check returns either a value or
 * an InvalidArg refusal whose full message is compared. `refusal` reduces each result to that
 * message or a marker, so both passes and refusal texts are exact. Rows cover the length floor and
 * ceiling, which are counted in bytes, and then the character pattern. A too-short or too-long
 * value is refused on length before the pattern is tried. The hook timeout helpers check the two
 * numeric ranges.
 */
#include "components/app/control/model/shape_checks.hpp"

#include <gtest/gtest.h>

#include "refusal.hpp"

using namespace zz::control;

// Builds multibyte inputs whose byte length differs from their character count.
static std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One case: the input, and the expected refusal message or "<passed>".
struct Row {
  std::string value;
  std::string message;
};

TEST(VersionShape, Refusals) {
  const Row rows[] = {
      {"1.0", "<passed>"},
      {std::string(2048, 'v'), "<passed>"},
      {"",
       "imageVersion is empty, but the Version shape requires at least 1 character (service model "
       "2025-09-09). Omit the member entirely to let the service choose — an absent version and a "
       "blank one are different requests, and only the first is legal."},
      {std::string(2049, 'v'),
       "imageVersion is 2049 characters, over the Version ceiling of 2048 (service model 2025-09-09)."},
      {"1.0\n",
       "imageVersion \"1.0\\n\" contains whitespace ('\\n'), which the Version pattern \"[^\\\\s]+\" "
       "forbids anywhere in the value (service model 2025-09-09). A version pasted from a terminal "
       "carries a trailing newline and looks fine; this is that."},
      {"a b\t", "imageVersion \"a b\\t\" contains whitespace (' '), which the Version pattern \"[^\\\\s]+\" "
                "forbids anywhere in the value (service model 2025-09-09). A version pasted from a "
                "terminal carries a trailing newline and looks fine; this is that."},
      {"a\fb", "imageVersion \"a\\u{c}b\" contains whitespace ('\\u{c}'), which the Version pattern "
               "\"[^\\\\s]+\" forbids anywhere in the value (service model 2025-09-09). A version "
               "pasted from a terminal carries a trailing newline and looks fine; this is that."},
      {"a\vb", "<passed>"},  // a vertical tab is not ASCII whitespace here
  };
  // The member name passed in is the one that starts each message.
  for (const auto& r : rows) EXPECT_EQ(refusal(check_version_shape("imageVersion", r.value)), r.message);
}

// NonBlankString has the same whitespace rule and 2048 ceiling as Version; only the shape name and
// the closing sentence differ.
TEST(NonBlankShape, Refusals) {
  const Row rows[] = {
      {"b-1", "<passed>"},
      {"",
       "buildId is empty, but the NonBlankString shape requires at least 1 character (service model "
       "2025-09-09). The shape's own documentation reads 'a string which is not empty or blank (only "
       "whitespace)'."},
      {std::string(3000, 'x'),
       "buildId is 3000 characters, over the NonBlankString ceiling of 2048 (service model 2025-09-09)."},
      {"s3://b/k\r",
       "buildId \"s3://b/k\\r\" contains whitespace ('\\r'), which the NonBlankString pattern "
       "\"[^\\\\s]+\" forbids anywhere in the value (service model 2025-09-09). A URI pasted from a "
       "console carries a trailing newline and looks fine; this is that."},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(check_non_blank("buildId", r.value)), r.message);
}

TEST(RoleArnShape, Refusals) {
  // The pattern text exactly as it appears inside the message, with its backslashes escaped once
  // for C++ and once for the message's quoting.
  const std::string kPatternText =
      "\"arn:aws[a-z\\\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\\\-_/]+\"";
  auto mismatch = [&](const std::string& quoted) {
    return "executionRoleArn " + quoted + " does not match the RoleArn pattern " + kPatternText +
           " (service model 2025-09-09). It wants `arn:aws:iam::` then **exactly twelve digits** of "
           "account id then `:role/` and a name — so the three things this catches are a role name "
           "passed as an ARN, an ARN for some other service, and an account id with a digit dropped. "
           "Rejected here rather than by AWS because for buildRoleArn the create call happens "
           "*after* the artifact upload, so the service's answer costs you the upload first. Whether "
           "the role exists and grants logs on /aws/lambda-zizorirs/* is not checkable locally and "
           "is still the service's answer to give.";
  };
  // The 12-digit account is required, "aws" must be lowercase, and the slash after "role" is
  // optional, so "rolename" passes. "role/" also passes because the name class includes '/'. A
  // bare "role" has nothing after it and fails, as does a space in the name. "builder" is 7 bytes
  // and is refused on length before the pattern. The 31-byte prefix plus 2020 'r' gives the 2051
  // in the message.
  const Row rows[] = {
      {"arn:aws:iam::123456789012:role/builder", "<passed>"},
      {"arn:aws-cn:iam::123456789012:role/path/to/r+=,.@_-", "<passed>"},
      {"arn:aws:iam::123456789012:rolename", "<passed>"},
      {"builder",
       "executionRoleArn \"builder\" is 7 characters, under the RoleArn minimum of 20 (service model "
       "2025-09-09). A value this short is almost always a role *name* where the ARN was wanted — "
       "`arn:aws:iam::<12-digit-account>:role/builder` is the shape."},
      {"arn:aws:iam::123456789012:role/" + std::string(2020, 'r'),
       "executionRoleArn is 2051 characters, over the RoleArn ceiling of 2048 (service model "
       "2025-09-09)."},
      {"arn:aws:iam::12345678901:role/builder", mismatch("\"arn:aws:iam::12345678901:role/builder\"")},
      {"arn:aws:s3:::bucket-name-that-is-long", mismatch("\"arn:aws:s3:::bucket-name-that-is-long\"")},
      {"arn:aws:iam::123456789012:role/", "<passed>"},
      {"arn:aws:iam::123456789012:role", mismatch("\"arn:aws:iam::123456789012:role\"")},
      {"arn:aws:iam::123456789012:role/a b", mismatch("\"arn:aws:iam::123456789012:role/a b\"")},
      {"arn:AWS:iam::123456789012:role/ab", mismatch("\"arn:AWS:iam::123456789012:role/ab\"")},
      // Lengths are bytes: nine two-byte characters are 18 bytes, under the minimum; ten are 20 bytes,
      // long enough, and refused by the pattern instead.
      {repeat("\xC3\xA9", 9),
       "executionRoleArn \"" + repeat("\xC3\xA9", 9) + "\" is 18 characters, under the RoleArn minimum of "
       "20 (service model 2025-09-09). A value this short is almost always a role *name* where the ARN was "
       "wanted — `arn:aws:iam::<12-digit-account>:role/" + repeat("\xC3\xA9", 9) + "` is the shape."},
      {repeat("\xC3\xA9", 10), mismatch("\"" + repeat("\xC3\xA9", 10) + "\"")},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(check_role_arn("executionRoleArn", r.value)), r.message) << r.value;
}

// Log groups are 1 to 512 bytes of letters, digits and _ - / . #; a colon fails the pattern.
TEST(LogGroupShape, Refusals) {
  const Row rows[] = {
      {"/aws/my_group-1.#x", "<passed>"},
      {std::string(512, 'g'), "<passed>"},
      {"",
       "logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString shape requires "
       "at least 1 character (service model 2025-09-09). Omit the setting entirely to take the "
       "service default — a service-created group under /aws/lambda-zizorirs/<image-name>."},
      {std::string(513, 'g'),
       "logging.cloudWatch.logGroup is 513 characters, over the CloudWatchLoggingLogGroupString "
       "ceiling of 512 (service model 2025-09-09)."},
      {"arn:aws:logs:g",
       "logging.cloudWatch.logGroup \"arn:aws:logs:g\" does not match the "
       "CloudWatchLoggingLogGroupString pattern \"[a-zA-Z0-9_\\\\-/.#]+\" (service model 2025-09-09) "
       "— letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted where the "
       "group *name* was wanted. Rejected here rather than by AWS because the create call happens "
       "after the artifact upload, so the service's answer costs you the upload first."},
      // 512 bytes in 256 characters: within the ceiling, refused by the pattern; 514 bytes are over it.
      {repeat("\xC3\xA9", 257),
       "logging.cloudWatch.logGroup is 514 characters, over the CloudWatchLoggingLogGroupString "
       "ceiling of 512 (service model 2025-09-09)."},
      {repeat("\xC3\xA9", 256),
       "logging.cloudWatch.logGroup \"" + repeat("\xC3\xA9", 256) + "\" does not match the "
       "CloudWatchLoggingLogGroupString pattern \"[a-zA-Z0-9_\\\\-/.#]+\" (service model 2025-09-09) "
       "— letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted where the "
       "group *name* was wanted. Rejected here rather than by AWS because the create call happens "
       "after the artifact upload, so the service's answer costs you the upload first."},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(check_log_group(r.value)), r.message);
}

// The ceiling here is 495, which is the shape's 512 minus the 17 bytes of the per-build suffix.
// 495 's' and 247 two-byte sequences plus one 's' both sit exactly at 495 bytes and pass, while
// 496 bytes are refused either way. Both '*' and ':' are refused with the same closing sentence,
// and only the quoted character differs.
TEST(LogStreamShape, Refusals) {
  const Row rows[] = {
      {"builds/web", "<passed>"},
      {std::string(495, 's'), "<passed>"},
      {repeat("\xC3\xA9", 247) + "s", "<passed>"},  // 495 bytes in 248 characters
      {"",
       "logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString shape "
       "requires at least 1 character (service model 2025-09-09). Omit the setting to let the "
       "service name the streams inside the configured group."},
      {std::string(496, 's'),
       "logging.cloudWatch.logStream is 496 characters, over this client's ceiling of 495. The "
       "shape's own ceiling is 512 (service model 2025-09-09), and the client always appends a "
       "17-character per-build discriminator (`/` + 16 hex) — one image build is three VMs writing "
       "three streams, and the member is an exact stream name, so a fixed configured name would "
       "collapse every build's streams into one. The discriminator is what keeps them tellable "
       "apart, and it needs its room."},
      {repeat("\xC3\xA9", 248),  // 496 bytes in 248 characters
       "logging.cloudWatch.logStream is 496 characters, over this client's ceiling of 495. The "
       "shape's own ceiling is 512 (service model 2025-09-09), and the client always appends a "
       "17-character per-build discriminator (`/` + 16 hex) — one image build is three VMs writing "
       "three streams, and the member is an exact stream name, so a fixed configured name would "
       "collapse every build's streams into one. The discriminator is what keeps them tellable "
       "apart, and it needs its room."},
      {"web-*",
       "logging.cloudWatch.logStream \"web-*\" contains '*', which the "
       "CloudWatchLoggingLogStreamString pattern \"[^:*]*\" forbids anywhere in the value (service "
       "model 2025-09-09). A `*` usually means a prefix or glob was intended — the member is an "
       "exact stream name, prefixes are unsupported, and this client's own per-build suffix is how "
       "a configured name behaves like one."},
      {"a:b",
       "logging.cloudWatch.logStream \"a:b\" contains ':', which the "
       "CloudWatchLoggingLogStreamString pattern \"[^:*]*\" forbids anywhere in the value (service "
       "model 2025-09-09). A `*` usually means a prefix or glob was intended — the member is an "
       "exact stream name, prefixes are unsupported, and this client's own per-build suffix is how "
       "a configured name behaves like one."},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(check_log_stream(r.value)), r.message);
}

// Run hooks accept 1 to 60 seconds and build hooks 1 to 3600, both ends inclusive. A passing call
// returns an object whose seconds() gives the value back.
TEST(HookTimeouts, Ranges) {
  EXPECT_EQ(run_hook_timeout(1)->seconds(), 1u);
  EXPECT_EQ(run_hook_timeout(60)->seconds(), 60u);
  EXPECT_EQ(build_hook_timeout(3600)->seconds(), 3600u);
  EXPECT_EQ(refusal(run_hook_timeout(61)),
            "zizorirHooks timeout of 61s is outside the accepted range 1..60 (service model "
            "2025-09-09). The two hook families have ceilings 60x apart — zizorirHooks caps at 60s "
            "while the other family caps at 3600s — because a build hook waits on a Dockerfile and a "
            "run hook waits on a daemon that is already booted (docs/PLATFORM.md, 'The "
            "`runHookPayload` ceiling is 4096 bytes, and the service model states it').");
  // For the other bound refusals only the leading text is compared, enough to show which family
  // refused and at what value.
  EXPECT_EQ(refusal(run_hook_timeout(0)).substr(0, 33), "zizorirHooks timeout of 0s is out");
  EXPECT_EQ(refusal(build_hook_timeout(0)),
            "zizorirImageHooks timeout of 0s is outside the accepted range 1..3600 (service model "
            "2025-09-09). The two hook families have ceilings 60x apart — zizorirImageHooks caps at "
            "3600s while the other family caps at 60s — because a build hook waits on a Dockerfile "
            "and a run hook waits on a daemon that is already booted (docs/PLATFORM.md, 'The "
            "`runHookPayload` ceiling is 4096 bytes, and the service model states it').");
  EXPECT_EQ(refusal(build_hook_timeout(3601)).substr(0, 42), "zizorirImageHooks timeout of 3601s is outs");
}
