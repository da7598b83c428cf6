// The build flow: create the image the request names from the artifact the caller uploaded, wait
// for it, and record it on the sandbox. Nothing is looked up, reused or deleted, and a failure
// after the create leaves the image as the service holds it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "components/app/images/build_request.hpp"
#include "components/app/images/image_record.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::images {

// The recorded image. The caller holds the sandbox's lock for the whole call (up to the 45-minute
// wait); a failure leaves the recorded image as it was.
boost::asio::awaitable<Result<ImageRecord>> build_image(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                        ImageBuildRequest request);

}  // namespace zz::images
