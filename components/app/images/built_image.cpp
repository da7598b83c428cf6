/*
 * Copies an image record into the caller-facing BuiltImage, resolving the build log group from the
 * record's name and its configured group.
 */
#include "components/app/images/built_image.hpp"

#include "components/app/control/model/image_state.hpp"

namespace zz::images {

BuiltImage image_record_from_built(const ImageRecord& record) {
  return BuiltImage{
      .identifier = record.arn,
      .name = record.name,
      .version = record.version,
      .state = record.state,
      .build_log_group = control::build_log_group(record.name, record.log_group),
      .log_stream = record.log_stream,
      .size = record.size,
  };
}

}  // namespace zz::images
