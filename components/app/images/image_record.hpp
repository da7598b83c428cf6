// The image a sandbox last built or ensured: what teardown deletes and names.
#pragma once

#include <optional>
#include <string>

#include "components/domain/cost/size_class.hpp"

namespace zz::images {

struct ImageRecord {
  std::string arn;
  std::string name;
  std::string version;
  std::string state;
  std::optional<std::string> log_group{};   // configured; none: the service's default group
  std::optional<std::string> log_stream{};  // as resolved
  cost::SizeClass size = cost::SizeClass::default_class();
};

}  // namespace zz::images
