// Where the AWS settings are read from: the process environment, or a fixed map (tests, and
// callers that must not see the process's variables).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zz::aws {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  static Environment process();
  static Environment from_map(std::map<std::string, std::string> values);

  // A value that is empty or only white space counts as unset, as the AWS SDKs treat it.
  std::optional<std::string> get(std::string_view name) const;
  // Set: true when the variable holds "true" in any case (blanks around it allowed), else false.
  std::optional<bool> flag(std::string_view name) const;
  // True when the variable holds "true" in any case.
  bool is_true(std::string_view name) const;
  // "~" and "~/..." resolved against HOME.
  std::string expand_home(std::string_view path) const;

 private:
  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
  Lookup lookup_;
};

}  // namespace zz::aws
