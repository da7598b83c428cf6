#include "platform/aws/profile_file.hpp"

#include <gtest/gtest.h>

namespace zz::aws {
namespace {

TEST(ProfileFile, ReadsProfilesSessionsAndSubProperties) {
  ProfileSet set;
  std::string config =
      "# comment\n"
      "[default]\n"
      "region = us-east-1\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "[profile dev]   ; trailing comment\n"
      "Role_Arn = arn:aws:iam::123456789012:role/dev\n"
      "source_profile=default\n"
      "[sso-session corp]\n"
      "sso_start_url = https://corp.example/start\n"
      "[services ignored]\n"
      "lambda =\n"
      "  endpoint_url = http://x\n"
      "[plain]\n"
      "aws_access_key_id = not-a-profile-in-config\n";
  ASSERT_TRUE(parse_profile_file(config, ProfileFileKind::Config, "/c", set));
  std::string credentials = "[default]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\nregion = eu-west-1\n";
  ASSERT_TRUE(parse_profile_file(credentials, ProfileFileKind::Credentials, "/k", set));

  ASSERT_TRUE(set.profile("default"));
  EXPECT_EQ(set.profile("default")->get("region").value_or(""), "eu-west-1");  // the credentials file wins
  EXPECT_EQ(set.profile("default")->get("aws_access_key_id").value_or(""), "AKID");
  EXPECT_FALSE(set.profile("default")->get("addressing_style"));
  ASSERT_TRUE(set.profile("dev"));
  EXPECT_EQ(set.profile("dev")->get("role_arn").value_or(""), "arn:aws:iam::123456789012:role/dev");
  ASSERT_TRUE(set.sso_session("corp"));
  EXPECT_FALSE(set.profile("plain"));  // in the config file a profile section needs "profile "
  EXPECT_FALSE(set.profile("ignored"));
}

TEST(ProfileFile, MalformedLinesAreRefusedWithTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"[default]\njust words\n", "the shared config file \"/cfg\" is malformed at line 2: expected \"[section]\" or \"name = value\""},
      {"key = value\n", "the shared config file \"/cfg\" is malformed at line 1: a property outside any section"},
      {"[default\n", "the shared config file \"/cfg\" is malformed at line 1: a section header without \"]\""},
      {"\n[]\n", "the shared config file \"/cfg\" is malformed at line 2: an empty section name"},
      {"[default]\n= v\n", "the shared config file \"/cfg\" is malformed at line 2: a property without a name"},
  };
  for (const auto& [text, message] : cases) {
    ProfileSet set;
    auto parsed = parse_profile_file(text, ProfileFileKind::Config, "/cfg", set);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace zz::aws
