// A built image as callers see it: the record a build or an ensure left, with the log group the
// service created beside it spelled out.
#pragma once

#include <optional>
#include <string>

#include "components/app/images/image_record.hpp"
#include "components/domain/cost/size_class.hpp"

namespace zz::images {

struct BuiltImage {
  std::string identifier;  // the image ARN, what a launch's imageIdentifier takes
  std::string name;
  std::string version;
  std::string state;
  std::string build_log_group;            // the configured group, else the service's default for the name
  std::optional<std::string> log_stream;  // the resolved stream, when one was configured
  cost::SizeClass size = cost::SizeClass::default_class();
};

BuiltImage image_record_from_built(const ImageRecord& record);

}  // namespace zz::images
