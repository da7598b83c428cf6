// Settings for the transport tests: static keys, a loopback endpoint, no shared files and no
// instance metadata.
#pragma once

#include <map>
#include <string>

#include "platform/aws/environment.hpp"

namespace zz::control::testing {

inline aws::Environment loopback_env(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> values = {
      {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
      {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_CONFIG_FILE", "/nonexistent/zz-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/zz-credentials"},
      {"HOME", "/nonexistent"},
  };
  for (auto& [k, v] : extra) values[k] = v;
  return aws::Environment::from_map(std::move(values));
}

}  // namespace zz::control::testing
