/*
 * Wraps a name lookup, either the process environment or a captured map, behind get, which treats
 * empty and blank values as unset. flag, is_true and expand_home build on get, so a blank variable
 * reads as unset everywhere.
 */
#include "platform/aws/environment.hpp"

#include <cstdlib>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {

Environment Environment::process() {
  // getenv runs on each lookup, so later changes to the process environment are seen.
  return Environment([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

Environment Environment::from_map(std::map<std::string, std::string> values) {
  return Environment([values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto value = lookup_(name);
  if (!value || codec::trim_blanks(*value).empty()) return std::nullopt;
  return value;
}

std::optional<bool> Environment::flag(std::string_view name) const {
  auto value = get(name);
  if (!value) return std::nullopt;
  return codec::ascii_lower(codec::trim_blanks(*value)) == "true";
}

bool Environment::is_true(std::string_view name) const { return flag(name).value_or(false); }

std::string Environment::expand_home(std::string_view path) const {
  // Example: with HOME=/home/u, "~/x" becomes "/home/u/x"; with HOME unset it becomes "/x"; "~u/x"
  // is left as it is.
  if (path == "~" || path.rfind("~/", 0) == 0) return get("HOME").value_or("") + std::string(path.substr(1));
  return std::string(path);
}

}  // namespace zz::aws
