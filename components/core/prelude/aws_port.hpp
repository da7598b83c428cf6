// The port of the two AWS calls an image build makes besides the control plane: uploading the
// build artifact to S3 and asking STS for the caller's account. The signed HTTPS implementation
// sits in the edges; tests hand the image flow a fake.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"

namespace zz {

class AwsServices {
 public:
  virtual ~AwsServices() = default;
  // The caller's twelve-digit AWS account id.
  virtual boost::asio::awaitable<Result<std::string>> caller_identity() = 0;
  // Stores `body` as the object `key` in `bucket`.
  virtual boost::asio::awaitable<Status> put_object(std::string bucket, std::string key, std::string body) = 0;
};

}  // namespace zz
