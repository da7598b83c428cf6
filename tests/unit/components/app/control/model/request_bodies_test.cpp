/*
 * Tests the JSON writers for the run, create-image and update-image-version request bodies. Each
 * test compares whole strings, pinning member order, which optional members are dropped and how
 * values are escaped. Two builders give minimal valid bodies that individual tests mutate, and
 * kHooks holds the default hook block the create body writes.
 */
#include "components/app/control/model/request_bodies.hpp"

#include <gtest/gtest.h>

using namespace zz::control;

namespace {

// The smallest run body the writer accepts: optional strings, egress connectors and logging keep
// their defaults.
RunZizorirBody minimal_run() {
  RunZizorirBody b;
  b.image_identifier = "web";
  b.idle_policy = {600, 900, true};
  b.maximum_duration_seconds = 3600;
  b.run_hook_payload = R"({"agent_token":"t"})";
  b.client_token = "run-job-0001020304050607";
  return b;
}

// The smallest create body; hooks, tags and logging are left at their defaults.
CreateImageBody minimal_create() {
  CreateImageBody b;
  b.name = "web";
  b.base_image_arn = "arn:aws:lambda:us-west-2:aws:zizorir-image:al2023";
  b.build_role_arn = "arn:aws:iam::123456789012:role/builder";
  b.code_artifact_uri = "s3://bucket/web.zip";
  b.minimum_memory_mib = 2048;
  b.client_token = "create-web-0001020304050607";
  return b;
}

// The hook block written when nothing is set: port 9000, and every hook ENABLED with 30-second
// timeouts.
const std::string kHooks =
    R"("hooks":{"port":9000,"zizorirHooks":{"run":"ENABLED","runTimeoutInSeconds":30,"resume":"ENABLED",)"
    R"("resumeTimeoutInSeconds":30,"suspend":"ENABLED","suspendTimeoutInSeconds":30,"terminate":"ENABLED",)"
    R"("terminateTimeoutInSeconds":30},"zizorirImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":30,)"
    R"("validate":"ENABLED","validateTimeoutInSeconds":30}})";

}  // namespace

TEST(RunZizorirBody, MinimalHasSixMembersInOrder) {
  // ingressNetworkConnectors is written as [] even when empty, while the unset optionals and
  // egressNetworkConnectors are left out. runHookPayload is written as a JSON string, not as raw
  // JSON.
  EXPECT_EQ(write_run_zizorir_body(minimal_run()),
            R"({"imageIdentifier":"web","ingressNetworkConnectors":[],"idlePolicy":{"maxIdleDurationSeconds":600,)"
            R"("suspendedDurationSeconds":900,"autoResumeEnabled":true},"maximumDurationInSeconds":3600,)"
            R"("runHookPayload":"{\"agent_token\":\"t\"}","clientToken":"run-job-0001020304050607"})");
}

TEST(RunZizorirBody, EveryMember) {
  RunZizorirBody b = minimal_run();
  b.image_version = std::string("3");
  b.execution_role_arn = std::string("arn:aws:iam::123456789012:role/r");
  b.ingress_network_connectors = {"i1", "i2"};
  b.egress_network_connectors = {"e1"};
  b.idle_policy.auto_resume_enabled = false;
  b.logging = LoggingChoice::cloud_watch("/g", "s");
  EXPECT_EQ(write_run_zizorir_body(b),
            R"({"imageIdentifier":"web","imageVersion":"3","executionRoleArn":"arn:aws:iam::123456789012:role/r",)"
            R"("ingressNetworkConnectors":["i1","i2"],"egressNetworkConnectors":["e1"],)"
            R"("idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":900,"autoResumeEnabled":false},)"
            R"("maximumDurationInSeconds":3600,"runHookPayload":"{\"agent_token\":\"t\"}",)"
            R"("logging":{"cloudWatch":{"logGroup":"/g","logStream":"s"}},"clientToken":"run-job-0001020304050607"})");
}

TEST(RunZizorirBody, LoggingForms) {
  const std::pair<LoggingChoice, std::string> rows[] = {
      {LoggingChoice::disabled(), R"("logging":{"disabled":{}},)"},
      {LoggingChoice::cloud_watch("/g", std::nullopt), R"("logging":{"cloudWatch":{"logGroup":"/g"}},)"},
      {LoggingChoice::cloud_watch(std::nullopt, std::nullopt), R"("logging":{"cloudWatch":{}},)"},
      {LoggingChoice::service_default(), ""},
  };
  for (const auto& [choice, member] : rows) {
    RunZizorirBody b = minimal_run();
    b.logging = choice;
    const std::string text = write_run_zizorir_body(b);
    const std::string want_tail = member + R"("clientToken":"run-job-0001020304050607"})";
    // Offset 43 is the length of the minimal runHookPayload member plus its comma (17 + 26), so
    // the substring starts at whatever member follows it. service_default writes no logging member
    // at all.
    EXPECT_EQ(text.substr(text.find(R"("runHookPayload":)") + 43), want_tail) << text;
  }
}

TEST(RunZizorirBody, StringsAreEscapedNotReencoded) {
  RunZizorirBody b = minimal_run();
  b.run_hook_payload = "q\"\\\n\x01\xC3\xA9/";
  const std::string text = write_run_zizorir_body(b);
  EXPECT_NE(text.find(R"("runHookPayload":"q\"\\\n\u0001)" "\xC3\xA9" R"(/")"), std::string::npos) << text;
}

// Defaults the writer always emits: one ARM_64 cpu configuration, a resources entry built from
// minimumMemoryInMiB, and the full hook block.
TEST(CreateImageBody, MinimalMembersInOrder) {
  EXPECT_EQ(write_create_image_body(minimal_create()),
            R"({"name":"web","baseImageArn":"arn:aws:lambda:us-west-2:aws:zizorir-image:al2023",)"
            R"("buildRoleArn":"arn:aws:iam::123456789012:role/builder","codeArtifact":{"uri":"s3://bucket/web.zip"},)"
            R"("cpuConfigurations":[{"architecture":"ARM_64"}],"resources":[{"minimumMemoryInMiB":2048}],)" +
                kHooks + R"(,"clientToken":"create-web-0001020304050607"})");
}

TEST(CreateImageBody, EveryMember) {
  CreateImageBody b = minimal_create();
  b.base_image_version = std::string("2025.1");
  b.hooks.port = 8080;
  b.hooks.run.timeout_seconds = 60;
  b.hooks.terminate.enabled = false;
  b.hooks.validate = {false, 3600};
  b.additional_os_capabilities = true;
  b.logging = LoggingChoice::cloud_watch("/builds", "web/0123456789abcdef");
  // Tags are written sorted bytewise, so "B" comes before "a" and "b". additionalOsCapabilities
  // true becomes ["ALL"].
  b.tags = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  EXPECT_EQ(write_create_image_body(b),
            R"({"name":"web","baseImageArn":"arn:aws:lambda:us-west-2:aws:zizorir-image:al2023","baseImageVersion":"2025.1",)"
            R"("buildRoleArn":"arn:aws:iam::123456789012:role/builder","codeArtifact":{"uri":"s3://bucket/web.zip"},)"
            R"("cpuConfigurations":[{"architecture":"ARM_64"}],"resources":[{"minimumMemoryInMiB":2048}],)"
            R"("hooks":{"port":8080,"zizorirHooks":{"run":"ENABLED","runTimeoutInSeconds":60,"resume":"ENABLED",)"
            R"("resumeTimeoutInSeconds":30,"suspend":"ENABLED","suspendTimeoutInSeconds":30,"terminate":"DISABLED",)"
            R"("terminateTimeoutInSeconds":30},"zizorirImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":30,)"
            R"("validate":"DISABLED","validateTimeoutInSeconds":3600}},"additionalOsCapabilities":["ALL"],)"
            R"("logging":{"cloudWatch":{"logGroup":"/builds","logStream":"web/0123456789abcdef"}},)"
            R"("tags":{"B":"0","a":"1","b":"2"},"clientToken":"create-web-0001020304050607"})");
}

// Disabled logging is written right after the hooks block. An empty tag map writes no tags member.
TEST(CreateImageBody, DisabledLoggingAndEmptyTags) {
  CreateImageBody b = minimal_create();
  b.logging = LoggingChoice::disabled();
  const std::string text = write_create_image_body(b);
  EXPECT_NE(text.find(R"(}},"logging":{"disabled":{}},"clientToken")"), std::string::npos) << text;
  EXPECT_EQ(text.find("tags"), std::string::npos);
}

TEST(UpdateImageVersionBody, StatusOnly) {
  EXPECT_EQ(write_update_image_version_body(ImageVersionStatus::Active), R"({"status":"ACTIVE"})");
  const std::string inactive = write_update_image_version_body(ImageVersionStatus::Inactive);
  EXPECT_EQ(inactive, R"({"status":"INACTIVE"})");
  // The 21-byte length shows there is no trailing newline or padding after the closing brace.
  EXPECT_EQ(inactive.size(), 21u);
}
