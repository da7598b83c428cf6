/*
 * Runs the build flow on a sandbox. It creates the image, waits on its ARN with the created size,
 * and copies the create's log group and stream onto the waited record. Only then does it mark the
 * sandbox as holding the image, so a failed create or wait returns before the sandbox changes.
 */
#include "components/app/images/ops/build_image.hpp"

#include "components/app/images/ops/create_image.hpp"
#include "components/app/images/ops/wait_image.hpp"

namespace zz::images {

boost::asio::awaitable<Result<ImageRecord>> build_image(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                        ImageBuildRequest request) {
  sandbox::Sandbox& sandbox = cell->sandbox;
  const control::SharedClient client = sandbox.client;
  ZZ_CO_ASSIGN(auto created, co_await create_image(client, std::move(request)));
  ZZ_CO_ASSIGN(auto image, co_await wait_for_image(client, created.image_arn, BuildWait{.size = created.size}));
  image.log_group = std::move(created.log_group);
  image.log_stream = std::move(created.log_stream);
  sandbox.image_exists = true;
  sandbox.image = image;
  co_return image;
}

}  // namespace zz::images
