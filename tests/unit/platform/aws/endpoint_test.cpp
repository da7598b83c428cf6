/*
 * Tests the AWS endpoint helpers: region and bucket name checks, the order in which
 * resolve_endpoint picks a URL, the switch that turns configured endpoints off, and how tls_config
 * picks CA files. Environments come from Environment::from_map and profiles are either filled by
 * hand or parsed from config text. The precedence is the service's own variable, then the
 * profile's services section, then AWS_ENDPOINT_URL, then the profile's endpoint_url, and last a
 * public host built from the prefix and region arguments.
 */
#include "platform/aws/endpoint.hpp"

#include <gtest/gtest.h>

namespace zz::aws {
namespace {

TEST(RegionName, MustBeAHostLabel) {
  // Letters, digits and inner hyphens pass, and upper case is allowed, as "Region9" shows.
  for (const char* good : {"us-east-1", "eu-west-1", "x", "Region9", "a-b"}) EXPECT_TRUE(is_valid_region_name(good)) << good;
  std::string long_name(64, 'a');
  for (std::string bad : {std::string(""), std::string("-us"), std::string("us-"), std::string("us.east"),
                          std::string("evil.com/x"), std::string("us east"), std::string("ü"), long_name}) {
    EXPECT_FALSE(is_valid_region_name(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_region_name(std::string(63, 'a')));
}

TEST(BucketName, FollowsTheS3Rules) {
  for (const char* good : {"mybucket", "my.bucket", "my-bucket-1", "abc", "a1b"}) {
    // s3_bucket_name_problem returns an empty optional for a good name and a reason string
    // otherwise.
    EXPECT_FALSE(s3_bucket_name_problem(good)) << good;
  }
  // Each row pairs a name with the exact reason text the check must return for it.
  const std::pair<std::string, const char*> bad[] = {
      {"ab", "it must be 3 to 63 characters long"},
      {std::string(64, 'a'), "it must be 3 to 63 characters long"},
      {"My-Bucket", "it may hold only lower-case letters, digits, \".\" and \"-\""},
      {"a/b/c", "it may hold only lower-case letters, digits, \".\" and \"-\""},
      {"bucket?x=1", "it may hold only lower-case letters, digits, \".\" and \"-\""},
      {"-bucket", "it must begin and end with a letter or digit"},
      {"bucket.", "it must begin and end with a letter or digit"},
      {"my..bucket", "it must not hold two adjacent periods"},
      {"192.168.5.4", "it must not be formatted as an IP address"},
      {"xn--bucket", "it must not begin with \"xn--\""},
      {"sthree-b", "it must not begin with \"sthree-\""},
      {"mybucket-s3alias", "it must not end with \"-s3alias\""},
      {"mybucket--ol-s3", "it must not end with \"--ol-s3\""},
  };
  // value_or("accepted") turns a wrongly accepted name into a readable mismatch instead of an
  // empty optional.
  for (const auto& [name, why] : bad) EXPECT_EQ(s3_bucket_name_problem(name).value_or("accepted"), why) << name;
}

TEST(Endpoint, ServiceSettingThenGlobalThenProfileThenPublic) {
  Profile profile;
  profile.values["endpoint_url"] = "https://from-profile:1/";
  profile.values["ca_bundle"] = "~/ca.pem";
  auto env = Environment::from_map({{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9/"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:8"},
                                    {"HOME", "/home/u"}});
  EXPECT_EQ(resolve_endpoint(env, &profile, "STS", "sts", "us-east-1"), "http://127.0.0.1:9");
  // LAMBDA has no variable of its own here, so AWS_ENDPOINT_URL is used.
  EXPECT_EQ(resolve_endpoint(env, &profile, "LAMBDA", "lambda", "us-east-1"), "http://127.0.0.1:8");
  auto profile_only = Environment::from_map({});
  // With no variables, the profile's endpoint_url is used, also without its trailing slash.
  EXPECT_EQ(resolve_endpoint(profile_only, &profile, "S3", "s3", "us-east-1"), "https://from-profile:1");
  // With no profile, the public host is "<prefix>.<region>.amazonaws.com", here
  // s3.eu-west-1.amazonaws.com.
  EXPECT_EQ(resolve_endpoint(profile_only, nullptr, "S3", "s3", "eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
  // "TRUE" in upper case still counts, and it skips both the variable and the profile value.
  auto ignored = Environment::from_map({{"AWS_ENDPOINT_URL", "http://127.0.0.1:8"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}});
  EXPECT_EQ(resolve_endpoint(ignored, &profile, "LAMBDA", "lambda", "us-west-2"), "https://lambda.us-west-2.amazonaws.com");

  // The profile's "~/ca.pem" is expanded with HOME to "/home/u/ca.pem".
  EXPECT_EQ(tls_config(env, &profile).extra_ca_files, std::vector<std::string>{"/home/u/ca.pem"});
  auto bundle = Environment::from_map({{"AWS_CA_BUNDLE", "/etc/ca.pem"}});
  // AWS_CA_BUNDLE replaces the profile's ca_bundle.
  EXPECT_EQ(tls_config(bundle, &profile).extra_ca_files, std::vector<std::string>{"/etc/ca.pem"});
  // With no bundle from either place, the system trust store is used.
  EXPECT_TRUE(tls_config(profile_only, nullptr).system_trust);
}

TEST(Endpoint, TheServicesSectionComesBetweenTheServiceVariableAndTheGlobalSettings) {
  ProfileSet set;
  // "services = local" points the default profile at [services local]. That section names an
  // endpoint for sts and sso_oidc, and only a region for lambda.
  ASSERT_TRUE(parse_profile_file("[default]\nservices = local\nendpoint_url = https://global-profile\n"
                                 "[services local]\nsts =\n  endpoint_url = https://sts-section/\n"
                                 "lambda =\n  region = x\n"
                                 "sso_oidc =\n  endpoint_url = https://oidc-section\n",
                                 ProfileFileKind::Config, "/c", set));
  const Profile* p = set.profile("default");
  ASSERT_TRUE(p);
  struct Case {
    std::map<std::string, std::string> env;
    const char* service_id;
    const char* expected;
  };
  const Case cases[] = {
      {{{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:8"}}, "STS", "http://127.0.0.1:9"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:8"}}, "STS", "https://sts-section"},
      {{}, "STS", "https://sts-section"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:8"}}, "LAMBDA", "http://127.0.0.1:8"},  // the section names no endpoint for it
      {{}, "LAMBDA", "https://global-profile"},
      {{}, "SSO OIDC", "https://oidc-section"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9"}}, "STS", "https://sts.us-east-1.amazonaws.com"},
  };
  for (const Case& c : cases) {
    // The prefix argument is "sts" in every case. The last case's public host is therefore
    // sts.us-east-1.amazonaws.com, taken from that argument and not from the service id.
    EXPECT_EQ(resolve_endpoint(Environment::from_map(c.env), p, c.service_id, "sts", "us-east-1"), c.expected) << c.service_id;
  }
  // A services section that does not exist adds nothing.
  ProfileSet dangling;
  ASSERT_TRUE(parse_profile_file("[default]\nservices = missing\n", ProfileFileKind::Config, "/c", dangling));
  EXPECT_FALSE(configured_endpoint(Environment::from_map({}), dangling.profile("default"), "STS"));
}

TEST(Endpoint, IgnoringConfiguredEndpointsIsTheVariableElseTheProfile) {
  Profile profile;
  profile.values["endpoint_url"] = "http://127.0.0.1:7";
  profile.values["ignore_configured_endpoint_urls"] = "True";
  // The profile's "True" alone switches configured endpoints off, even the profile's own
  // endpoint_url.
  EXPECT_FALSE(configured_endpoint(Environment::from_map({}), &profile, "STS"));
  // The profile switch also hides the global variable.
  EXPECT_FALSE(configured_endpoint(Environment::from_map({{"AWS_ENDPOINT_URL", "http://127.0.0.1:8"}}), &profile, "STS"));
  // The variable decides when it is set, either way.
  EXPECT_EQ(configured_endpoint(Environment::from_map({{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}}), &profile, "STS"),
            "http://127.0.0.1:7");
  profile.values["ignore_configured_endpoint_urls"] = "false";
  // Blanks around " TRUE " are trimmed, and the variable overrides the profile's "false".
  EXPECT_FALSE(configured_endpoint(Environment::from_map({{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", " TRUE "}}), &profile, "STS"));
  // A variable of only blanks does not switch endpoints off, so the profile's endpoint comes back.
  EXPECT_EQ(configured_endpoint(Environment::from_map({{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", " "}}), &profile, "STS"),
            "http://127.0.0.1:7");
}

}  // namespace
}  // namespace zz::aws
