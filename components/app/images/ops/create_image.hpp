// CreateZizorirImage of one build request: the only writer of its body. Each call mints a fresh
// client token (the service keeps a token for ever, so a repeated one is replayed as a no-op that
// never queues a build) and a fresh suffix for a configured log stream prefix.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/images/build_request.hpp"

namespace zz::images {

struct CreatedImage {
  std::string image_arn;
  std::string name;
  std::string state;
  std::string image_version;
  std::optional<std::string> log_group;   // the request's
  std::optional<std::string> log_stream;  // the resolved stream this call sent
  cost::SizeClass size = cost::SizeClass::default_class();
};

// Every local check runs first: a refusal draws nothing and sends nothing.
boost::asio::awaitable<Result<CreatedImage>> create_image(control::SharedClient client, ImageBuildRequest request);

}  // namespace zz::images
