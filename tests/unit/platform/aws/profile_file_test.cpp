/*
 * Tests parse_profile_file and ProfileSet: how config and credentials text is read into one set of
 * profiles and sso-sessions, the line grammar (comments, continuation lines, sub-properties,
 * section names, key case), the merge rules and the exact error messages. Each test parses into a
 * fresh ProfileSet. When both files are given, the config text is parsed first and the credentials
 * text second into the same set, and this order is what lets credentials values win key by key.
 * Errors come back through the result's error() and name the path given to the parser and the
 * 1-based line.
 */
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
  // This text mixes a sub-property under s3, a header with a trailing comment, an sso-session, a
  // services section, and a bare [plain] section that the config file does not treat as a profile.
  ASSERT_TRUE(parse_profile_file(config, ProfileFileKind::Config, "/c", set));
  std::string credentials = "[default]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\nregion = eu-west-1\n";
  // Parsing credentials second into the same set lets its region override the config's us-east-1.
  ASSERT_TRUE(parse_profile_file(credentials, ProfileFileKind::Credentials, "/k", set));

  ASSERT_TRUE(set.profile("default"));
  EXPECT_EQ(set.profile("default")->get("region").value_or(""), "eu-west-1");  // the credentials file wins
  EXPECT_EQ(set.profile("default")->get("aws_access_key_id").value_or(""), "AKID");
  // A sub-property such as addressing_style never becomes a top-level key of the profile.
  EXPECT_FALSE(set.profile("default")->get("addressing_style"));
  ASSERT_TRUE(set.profile("dev"));
  // The key Role_Arn is read as role_arn, while the value keeps its case.
  EXPECT_EQ(set.profile("dev")->get("role_arn").value_or(""), "arn:aws:iam::123456789012:role/dev");
  ASSERT_TRUE(set.sso_session("corp"));
  EXPECT_FALSE(set.profile("plain"));  // in the config file a profile section needs "profile "
  // A services section never shows up as a profile.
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
    // The result is false on failure and carries the message in error().
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

// One row: the files, then what one key of one profile reads as ("absent profile" when the profile
// must not exist, nullopt when the key must be unset).
struct FormatCase {
  const char* what;
  const char* config;
  // An empty string is accepted as a file with no sections, so rows can leave either file empty.
  const char* credentials;
  const char* profile;
  const char* key;
  std::optional<std::string> expected;
};

// A sentinel held in expected; when a row uses it, the check is that the profile is absent, not
// that the key holds this text.
constexpr const char* kNoProfile = "absent profile";

TEST(ProfileFile, ReadsTheFormatTheSdksShare) {
  // The rows show these rules. A comment starts only after a blank or tab. [profile default]
  // replaces [default] in either order. Names with blanks or "!" are dropped whole. [profile x] is
  // no profile in the credentials file. Continuation lines are joined with "\n" and keep their "#"
  // text. Duplicate keys keep the last value. Duplicate sections merge, with the earlier value
  // kept unless the later section adds a key.
  const FormatCase cases[] = {
      {"a comment after a blank ends a value", "[default]\nregion = us-west-2 # prod\n", "", "default", "region", "us-west-2"},
      {"so does one after a tab, with ;", "[default]\nregion = us-west-2\t; prod\n", "", "default", "region", "us-west-2"},
      {"# inside a word is part of the value", "[default]\nrole_arn = arn:aws:iam::1:role/a#b\n", "", "default", "role_arn", "arn:aws:iam::1:role/a#b"},
      {"; inside a word is part of the value", "[default]\nx = a;b\n", "", "default", "x", "a;b"},
      {"a value that is only a comment is blank", "[default]\nregion = # none\n", "", "default", "region", std::nullopt},
      {"a comment line may be indented", "[default]\n  # note\nregion = r\n", "", "default", "region", "r"},
      {"a comment may follow a section header", "[profile x]# c\nregion = r\n", "", "x", "region", "r"},
      {"[profile default] wins over a later [default]", "[profile default]\nregion = b\n[default]\nregion = a\noutput = json\n", "", "default", "region", "b"},
      {"...and nothing of [default] is kept", "[profile default]\nregion = b\n[default]\nregion = a\noutput = json\n", "", "default", "output", std::nullopt},
      {"[profile default] wins over an earlier [default]", "[default]\nregion = a\noutput = json\n[profile default]\nregion = b\n", "", "default", "output", std::nullopt},
      {"[default] alone is the default profile", "[default]\nregion = a\n", "", "default", "region", "a"},
      {"[profile default] alone is the default profile", "[profile default]\nregion = b\n", "", "default", "region", "b"},
      {"a name with a space is no profile", "[profile bad name]\nregion = x\n", "", "bad name", "region", kNoProfile},
      {"...nor is its first word", "[profile bad name]\nregion = x\n", "", "bad", "region", kNoProfile},
      {"a name with ! is no profile", "[profile bang!]\nregion = x\n", "", "bang!", "region", kNoProfile},
      {"[profile x] in the credentials file is no profile", "", "[profile x]\naws_access_key_id = A\n", "x", "aws_access_key_id", kNoProfile},
      {"...under either name", "", "[profile x]\naws_access_key_id = A\n", "profile x", "aws_access_key_id", kNoProfile},
      {"blanks around the name are dropped", "[ profile \t x ]\nregion = r\n", "", "x", "region", "r"},
      {"names keep their case", "[profile Dev]\nregion = r\n", "", "dev", "region", kNoProfile},
      {"keys are read in lower case", "[default]\nAWS_Access_Key_ID = K\n", "", "default", "aws_access_key_id", "K"},
      {"an indented line continues a value", "[default]\nrole_session_name = first\n  second # kept\n", "", "default", "role_session_name", "first\nsecond # kept"},
      {"a property with sub-properties has no value", "[default]\ns3 =\n  addressing_style = path\n", "", "default", "s3", std::nullopt},
      {"the last of duplicate keys counts", "[default]\nregion = a\nregion = b\n", "", "default", "region", "b"},
      {"duplicate sections are merged", "[profile x]\nregion = a\n[profile y]\n[profile x]\noutput = json\n", "", "x", "region", "a"},
      {"...the later section adding its keys", "[profile x]\nregion = a\n[profile y]\n[profile x]\noutput = json\n", "", "x", "output", "json"},
      {"the credentials file wins per key", "[default]\nregion = a\noutput = json\n", "[default]\nregion = b\n", "default", "output", "json"},
      {"a blank value is unset", "[default]\nregion =\n", "", "default", "region", std::nullopt},
      {"a value of blanks is unset", "[default]\nregion =  \t\n", "", "default", "region", std::nullopt},
      {"CRLF line ends", "[default]\r\nregion = a\r\n", "", "default", "region", "a"},
  };
  for (const FormatCase& c : cases) {
    ProfileSet set;
    auto config = parse_profile_file(c.config, ProfileFileKind::Config, "/c", set);
    ASSERT_TRUE(config) << c.what << ": " << config.error();
    auto credentials = parse_profile_file(c.credentials, ProfileFileKind::Credentials, "/k", set);
    ASSERT_TRUE(credentials) << c.what << ": " << credentials.error();
    const Profile* p = set.profile(c.profile);
    // Rows using the sentinel expect no profile at all, so the key is not looked up for them.
    if (c.expected == std::optional<std::string>(kNoProfile)) {
      EXPECT_EQ(p, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.what;
    // Comparing optionals means a row with nullopt requires the key to be unset, not merely empty.
    EXPECT_EQ(p->get(c.key), c.expected) << c.what;
  }
}

TEST(ProfileFile, SubPropertiesThatDoNotParseAreRefusedWithTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"[default]\ns3 =\n  addressing_style\n",
       "the shared config file \"/cfg\" is malformed at line 3: expected \"name = value\" in a sub-property"},
      {"[services s]\nsts =\n  endpoint_url = http://a\n  = http://b\n",
       "the shared config file \"/cfg\" is malformed at line 4: a sub-property without a name"},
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
