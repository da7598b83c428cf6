// S3 PutObject and STS GetCallerIdentity for one region, signed with SigV4 and repeated on the
// retry schedule after Retryable failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/aws_port.hpp"
#include "components/core/prelude/region.hpp"
#include "components/edges/control/region_config.hpp"
#include "platform/aws/environment.hpp"
#include "platform/net/http_client.hpp"

namespace zz::control {

inline constexpr std::uint32_t kAwsServicesTimeoutSecs = 900;  // uploads are large

class SignedAwsServices final : public AwsServices {
 public:
  SignedAwsServices(Region region, RegionConfig config, net::HttpClient http_client)
      : region_(std::move(region)), config_(std::move(config)), http_client_(std::move(http_client)) {}

  boost::asio::awaitable<Result<std::string>> caller_identity() override;
  boost::asio::awaitable<Status> put_object(std::string bucket, std::string key, std::string body) override;

  // Where PutObject sends: path-style when the bucket name holds a "." or the S3 endpoint is a
  // configured one (it may be an address, which no bucket can prefix), else virtual-hosted.
  // InvalidArg when the bucket name breaks the S3 naming rules.
  Result<std::string> put_object_url(std::string_view bucket, std::string_view key) const;
  std::string sts_url() const;

 private:
  Region region_;
  RegionConfig config_;
  net::HttpClient http_client_;
};

// InvalidArg when the region's name is not a host label; then the errors of load_region_config and
// build_control_http_client. Sends nothing.
boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>> make_signed_aws_services(
    Region region, aws::Environment env = aws::Environment::process());

// 900 s plus one second per MiB of the body: the time an upload may take.
std::chrono::milliseconds put_object_deadline(std::uint64_t body_bytes);

// The key's pieces between "/" percent-encoded as path segments, the slashes kept.
std::string encode_object_key(std::string_view key);

// InvalidArg when `bucket` cannot be put into a URL under the S3 naming rules.
Status check_bucket_name(std::string_view bucket);

}  // namespace zz::control
