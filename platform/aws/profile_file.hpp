// The shared config and credentials files (~/.aws/config, ~/.aws/credentials) in the format the
// AWS SDKs share: profiles, sso-session and services sections, merged with the credentials file
// taking precedence.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/credentials.hpp"
#include "platform/aws/environment.hpp"

namespace zz::aws {

using Properties = std::map<std::string, std::string>;  // keys in lower case

struct Profile {
  Properties values;
  // A property written as "name =" followed by indented "key = value" lines.
  std::map<std::string, Properties> sub_properties;
  // The sub-properties of the services section that this profile names with "services", per
  // service key ("sts", "lambda", ...); filled in when a file is read.
  std::map<std::string, Properties> services;

  // Nothing when the key is unset or its value is blank.
  std::optional<std::string> get(std::string_view key) const;
  // A setting of one service from the linked services section, the same way.
  std::optional<std::string> service_setting(std::string_view service_key, std::string_view key) const;
};

struct ProfileSet {
  std::map<std::string, Profile> profiles;
  std::map<std::string, Profile> sso_sessions;
  std::map<std::string, Profile> services;
  const Profile* profile(std::string_view name) const;
  const Profile* sso_session(std::string_view name) const;
};

enum class ProfileFileKind { Config, Credentials };

// Adds the file's sections to `into`. A comment starts with "#" or ";" at the start of a line or,
// inside a property line, after white space. In the config file "[profile default]" replaces
// "[default]"; a section whose name is not a valid profile name (letters, digits and
// "_-/.%@:+"), and "[profile x]" in the credentials file, are skipped. An indented line continues
// the property above it, or is a sub-property when that property's value is blank. A line that
// is neither a section, a property, a comment, a continuation nor a sub-property is an error
// naming the file and the line.
zz::Expected<void, std::string> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view path,
                                                   ProfileSet& into);

// Reads both files (AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE, else under ~/.aws); a missing
// file is empty. Failures are kind Invalid.
CredentialsResult<ProfileSet> load_profiles(const Environment& env);

// AWS_PROFILE, else "default".
std::string selected_profile_name(const Environment& env);

}  // namespace zz::aws
