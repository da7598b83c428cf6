// The shared config and credentials files (~/.aws/config, ~/.aws/credentials): profiles and
// sso-session sections, merged with the credentials file taking precedence.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/credentials.hpp"
#include "platform/aws/environment.hpp"

namespace zz::aws {

struct Profile {
  std::map<std::string, std::string> values;  // keys in lower case
  std::optional<std::string> get(std::string_view key) const;
};

struct ProfileSet {
  std::map<std::string, Profile> profiles;
  std::map<std::string, Profile> sso_sessions;
  const Profile* profile(std::string_view name) const;
  const Profile* sso_session(std::string_view name) const;
};

enum class ProfileFileKind { Config, Credentials };

// Adds the file's sections to `into`. A line that is neither a section, a property, a comment nor
// a sub-property is an error naming the file and the line.
zz::Expected<void, std::string> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view path,
                                                   ProfileSet& into);

// Reads both files (AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE, else under ~/.aws); a missing
// file is empty. Failures are kind Invalid.
CredentialsResult<ProfileSet> load_profiles(const Environment& env);

// AWS_PROFILE, else "default".
std::string selected_profile_name(const Environment& env);

}  // namespace zz::aws
