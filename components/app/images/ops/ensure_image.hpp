// The ensure flow: from build inputs to a ready image named by their hash. The name is described
// by ARN and then reused, waited out, deleted and rebuilt, or uploaded and created; a concurrent
// caller that creates the name first is found by describing again and waited for. The image is
// described before every delete, so an image another caller has just created is never deleted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/image_wire.hpp"
#include "components/app/images/image_record.hpp"
#include "components/app/images/ops/ensure_prepare.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::images {

struct EnsuredImage {
  ImageRecord image;
  std::string artifact_uri;  // "s3://{bucket}/{key}", uploaded by this call or not
  std::vector<std::string> warnings;
  bool reused = false;  // this call's own create did not build the image
  bool uploaded = false;
};

ImageRecord ensured_image_record(const control::GetZizorirImageResponseWire& answer, cost::SizeClass size);

// The result of a prepared build ending with `image`.
EnsuredImage code_artifact_uri(const PreparedImageBuild& prepared, ImageRecord image, bool reused, bool uploaded);

// The caller holds the sandbox's lock for the whole call; the preparation runs on the blocking
// pool. On success the sandbox records the image; its S3/STS client and account are kept in any case.
boost::asio::awaitable<Result<EnsuredImage>> ensure_image(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                          EnsureImageRequest request);

}  // namespace zz::images
